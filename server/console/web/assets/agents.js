/* Agents page: every workstation seen, a page at a time from the server, which sorts and
   searches them; the search, sort and page live in the URL as on the Reports page. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);
  const table = $("agents-table");
  const tbody = table.tBodies[0];
  const COLUMNS = table.tHead.rows[0].cells.length;

  const SORT_KEYS = ["host", "ip", "peer", "version", "clientType", "firstSeen", "lastSeen", "registrations", "notices"];
  const TEXT_KEYS = ["host", "ip", "peer", "clientType"];
  const DEFAULT_SIZE = 50;
  // Typing waits this long for the next key before asking the server.
  const SEARCH_PAUSE_MS = 250;

  function readState(search) {
    const p = new URLSearchParams(search);
    const sort = p.get("sort");
    return {
      q: (p.get("q") || "").trim(),
      sort: SORT_KEYS.includes(sort) ? sort : "lastSeen", // most recently seen first
      dir: p.get("dir") === "asc" ? "asc" : "desc",
      page: C.intIn(p.get("page"), 1, 1e9, 1),
      size: C.intIn(p.get("size"), 10, 200, DEFAULT_SIZE)
    };
  }

  function apiQuery(s) {
    const p = new URLSearchParams();
    if (s.q) p.set("q", s.q);
    p.set("sort", s.sort);
    p.set("dir", s.dir);
    p.set("page", String(s.page));
    p.set("size", String(s.size));
    return p.toString();
  }

  function pageQuery(s) {
    const p = new URLSearchParams();
    if (s.q) p.set("q", s.q);
    if (s.sort !== "lastSeen") p.set("sort", s.sort);
    if (s.dir !== "desc") p.set("dir", s.dir);
    if (s.page !== 1) p.set("page", String(s.page));
    if (s.size !== DEFAULT_SIZE) p.set("size", String(s.size));
    return p.toString();
  }

  let state = readState(window.location.search);
  let total = 0;

  function timeCell(iso) {
    return C.el("td", {}, [iso ? C.el("time", { text: C.formatDateTime(iso, true), title: iso, attrs: { datetime: iso } }) : C.t("common.none")]);
  }

  function row(raw) {
    const a = C.obj(raw);
    const version = typeof a.version === "number" && Number.isFinite(a.version) ? a.version : null;
    const host = C.text(a.host);
    return C.el("tr", { dataset: { id: host } }, [
      a.hostCut === true || !host
        ? C.cutDatumCell(host, a.hostCut, "col-host")
        : C.el("td", { className: "col-host" }, [C.linkDatum(host, C.drillHref("computer", host))]),
      C.cutDatumCell(a.ip, a.ipCut, "col-ip"),
      C.cutDatumCell(a.peer, a.peerCut, "col-peer"),
      C.el("td", { text: C.formatVersion(version), dataset: { value: version === null ? "" : String(version) } }),
      C.cutDatumCell(a.clientType, a.clientTypeCut, "col-client"),
      timeCell(C.text(a.firstSeen)),
      timeCell(C.text(a.lastSeen)),
      C.numberCell(Math.max(0, C.num(a.registrations))),
      C.numberCell(Math.max(0, C.num(a.notices)))
    ]);
  }

  function pageCount() { return C.pageCount(total, state.size); }

  function render(data) {
    const agents = C.list(data.agents);
    total = Math.max(0, C.num(data.total));
    C.clear(tbody);
    agents.forEach((a) => tbody.appendChild(row(a)));
    if (!agents.length) {
      tbody.appendChild(C.el("tr", { className: "empty-row" }, [
        C.el("td", { className: "empty", text: C.t(state.q ? "agents.emptyFiltered" : "agents.empty"), attrs: { colspan: String(COLUMNS) } })
      ]));
    }
    C.markSort(table, state.sort, state.dir);
    const count = $("agents-count");
    count.dataset.value = String(total);
    count.textContent = C.tn("agents.count", total);
    C.showPager(state.page, pageCount());
    C.markReady();
  }

  let controller = null;

  async function load() {
    if (controller) controller.abort();
    const mine = new AbortController();
    controller = mine;
    table.setAttribute("aria-busy", "true");
    try {
      const data = await C.api.get("/console/api/agents?" + apiQuery(state), mine.signal);
      if (controller !== mine) return;
      // A page past the end (a narrower search, say) shows the last one instead.
      const last = C.pageCount(data.total, state.size);
      if (state.page > last && C.num(data.total) > 0) {
        controller = null;
        commit(Object.assign({}, state, { page: last }));
        return;
      }
      await C.session;
      render(data);
      C.clearMessage();
    } catch (err) {
      if (err && err.name === "AbortError") return;
      if (controller === mine) C.showError(err);
    } finally {
      if (controller === mine) {
        controller = null;
        table.removeAttribute("aria-busy");
      }
    }
  }

  function commit(next) {
    state = next;
    const q = pageQuery(state);
    window.history.replaceState(null, "", window.location.pathname + (q ? "?" + q : ""));
    C.selectPageSize(state.size);
    return load();
  }

  table.tHead.addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-sort]");
    if (!b) return;
    const key = b.dataset.sort;
    let dir;
    if (key === state.sort) dir = state.dir === "asc" ? "desc" : "asc";
    else dir = TEXT_KEYS.includes(key) ? "asc" : "desc";
    commit(Object.assign({}, state, { sort: key, dir, page: 1 }));
  });

  let typing = 0;
  $("agents-filter").value = state.q;
  $("agents-filter").addEventListener("input", () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      const q = $("agents-filter").value.trim();
      if (q !== state.q) commit(Object.assign({}, state, { q, page: 1 }));
    }, SEARCH_PAUSE_MS);
  });
  C.wirePager(() => state, pageCount, (changes) => commit(Object.assign({}, state, changes)), DEFAULT_SIZE);

  commit(state);
  C.openLive({});
})();
