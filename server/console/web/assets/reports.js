/* Reports page: filtered, sorted, paged table of stored reports; filters live in the URL;
   live reports are inserted when they certainly belong on the page shown, else counted. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);

  const SORT_KEYS = ["received", "user", "computer", "printer", "pages", "document"];
  const TEXT_FILTERS = ["user", "computer", "printer", "q"];
  const FILTER_KEYS = ["from", "to", "user", "computer", "printer", "color", "q"];
  const DEFAULT_SIZE = 50;
  const table = $("reports-table");
  const tbody = table.tBodies[0];
  const COLUMNS = table.tHead.rows[0].cells.length;

  /* ---- State <-> query string ------------------------------------------ */

  /** Reads the page state from a query string; anything malformed falls back to its default. */
  function readState(search) {
    const p = new URLSearchParams(search);
    const day = (v) => (C.parseDay(v) ? v : "");
    const sort = p.get("sort");
    return {
      from: day(p.get("from")),
      to: day(p.get("to")),
      user: (p.get("user") || "").trim(),
      computer: (p.get("computer") || "").trim(),
      printer: (p.get("printer") || "").trim(),
      color: p.get("color") === "color" || p.get("color") === "mono" ? p.get("color") : "",
      q: (p.get("q") || "").trim(),
      sort: SORT_KEYS.includes(sort) ? sort : "received",
      dir: p.get("dir") === "asc" ? "asc" : "desc",
      page: C.intIn(p.get("page"), 1, 1e9, 1),
      size: C.intIn(p.get("size"), 10, 200, DEFAULT_SIZE)
    };
  }

  /** Query for the API and the CSV: filters that are set, the sort, and paging when asked. */
  function apiQuery(s, paging) {
    const p = new URLSearchParams();
    FILTER_KEYS.forEach((k) => { if (s[k]) p.set(k, s[k]); });
    p.set("sort", s.sort);
    p.set("dir", s.dir);
    if (paging) { p.set("page", String(s.page)); p.set("size", String(s.size)); }
    return p.toString();
  }

  /** Query for the address bar: like apiQuery but without defaults, so links stay short. */
  function pageQuery(s) {
    const p = new URLSearchParams();
    FILTER_KEYS.forEach((k) => { if (s[k]) p.set(k, s[k]); });
    if (s.sort !== "received") p.set("sort", s.sort);
    if (s.dir !== "desc") p.set("dir", s.dir);
    if (s.page !== 1) p.set("page", String(s.page));
    if (s.size !== DEFAULT_SIZE) p.set("size", String(s.size));
    return p.toString();
  }

  let state = readState(window.location.search);
  // What the table currently shows, for live updates.
  // maxId: the newest report the last load knew of; anything up to it is in its totals.
  const view = { total: 0, totalPages: 0, ids: new Set(), maxId: 0, loaded: false };

  function fillForm(s) {
    FILTER_KEYS.forEach((k) => { $("filter-" + k).value = s[k]; });
    C.selectPageSize(s.size);
  }

  function readForm() {
    const s = Object.assign({}, state);
    FILTER_KEYS.forEach((k) => { s[k] = $("filter-" + k).value.trim(); });
    if (!C.parseDay(s.from)) s.from = "";
    if (!C.parseDay(s.to)) s.to = "";
    return s;
  }

  /* ---- Rendering ------------------------------------------------------- */

  function startOf(r) { return [C.text(r.startDate), C.text(r.startTime)].filter(Boolean).join(" "); }

  function rowElement(raw) {
    const r = C.obj(raw);
    const id = C.num(r.id);
    const color = r.color === true;
    const received = C.text(r.received);
    // A text the server cut shows a mark; it fetches the whole report.
    const whole = () => showWhole(id);
    const cell = (field, className) => C.cutDatumCell(r[field], r[field + "Cut"], className, whole);
    const tr = C.el("tr", { dataset: { id: String(id) } }, [
      C.el("td", { className: "col-received" }, [
        C.el("time", { text: C.formatDateTime(received), title: received, attrs: { datetime: received } })
      ]),
      C.cutDatumCell(startOf(r), r.startDateCut === true || r.startTimeCut === true, "col-start", whole),
      cell("user", "col-user"),
      cell("computer", "col-computer"),
      cell("printer", "col-printer"),
      C.numberCell(r.pages),
      C.el("td", { className: "col-color", dataset: { value: color ? "color" : "mono" } }, [
        C.el("span", { className: "badge" + (color ? " badge-color" : ""), text: C.t(color ? "reports.isColor" : "reports.isMono") })
      ]),
      cell("document", "col-document")
    ]);
    return tr;
  }

  /** One report's whole texts, fetched when asked for, in a dialog. */
  async function showWhole(id) {
    try {
      const r = C.obj((await C.api.get("/console/api/reports/" + encodeURIComponent(String(id)))).report);
      const list = $("whole-fields");
      C.clear(list);
      [["reports.colUser", C.text(r.user)], ["reports.colComputer", C.text(r.computer)],
        ["reports.colPrinter", C.text(r.printer)], ["reports.colDocument", C.text(r.document)],
        ["reports.colStart", startOf(r)]].forEach(([label, value]) => {
        list.appendChild(C.el("dt", { text: C.t(label) }));
        list.appendChild(C.el("dd", {}, [
          C.el("div", { className: "whole-text", text: value, dir: "auto", dataset: { field: label.slice(11).toLowerCase() } }),
          C.el("span", { className: "whole-size", text: C.tn("reports.characters", [...value].length) })
        ]));
      });
      $("whole").dataset.id = String(id);
      if (!$("whole").open) $("whole").showModal();
    } catch (err) {
      C.showError(err);
    }
  }
  $("whole-close").addEventListener("click", () => $("whole").close());

  function emptyRow() {
    return C.el("tr", { className: "empty-row" }, [
      C.el("td", { className: "empty", text: C.t("reports.empty"), attrs: { colspan: String(COLUMNS) } })
    ]);
  }

  function pageCount() { return C.pageCount(view.total, state.size); }

  function renderTotals() {
    const total = $("reports-total");
    total.dataset.value = String(view.total);
    total.textContent = C.tn("reports.total", view.total);
    const pages = $("reports-pages");
    pages.dataset.value = String(view.totalPages);
    pages.textContent = C.tn("reports.totalPages", view.totalPages);
    C.showPager(state.page, pageCount());
  }

  function render(data) {
    const rows = C.list(data.rows);
    view.total = Math.max(0, C.num(data.total));
    view.totalPages = Math.max(0, C.num(data.totalPages));
    view.ids = new Set(rows.map((r) => String(C.num(C.obj(r).id))));
    view.maxId = rows.reduce((max, r) => Math.max(max, C.num(C.obj(r).id)), 0);
    view.loaded = true;
    C.clear(tbody);
    if (rows.length) rows.forEach((r) => tbody.appendChild(rowElement(r)));
    else tbody.appendChild(emptyRow());
    renderTotals();
    C.markSort(table, state.sort, state.dir);
    $("export-csv").href = "/console/api/reports.csv?" + apiQuery(state, false);
    C.markReady();
  }

  /* ---- Loading --------------------------------------------------------- */

  let controller = null;
  let loading = false;
  let pending = []; // live reports that came while a load was on its way

  function commit(next) {
    state = next;
    const q = pageQuery(state);
    window.history.replaceState(null, "", window.location.pathname + (q ? "?" + q : ""));
    fillForm(state);
    return load();
  }

  async function load() {
    if (controller) controller.abort();
    const mine = new AbortController();
    controller = mine;
    loading = true;
    table.setAttribute("aria-busy", "true");
    resetNewCount();
    try {
      const data = await C.api.get("/console/api/reports?" + apiQuery(state, true), mine.signal);
      if (controller !== mine) return;
      // A link to a page past the end (reports removed, shorter filter) shows the last page instead.
      const last = C.pageCount(data.total, state.size);
      if (state.page > last && C.num(data.total) > 0) {
        controller = null;
        loading = false;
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
        loading = false;
        table.removeAttribute("aria-busy");
        const queued = pending;
        pending = [];
        queued.forEach(applyLive);
      }
    }
  }

  /* ---- Live reports ----------------------------------------------------- */

  // ASCII-only case folding: when it finds the text, any server folding finds it too;
  // a miss under it but a hit under full Unicode folding is only a "maybe".
  function asciiFold(s) { return s.replace(/[A-Z]/g, (c) => c.toLowerCase()); }
  function containsCheck(haystack, needle) {
    if (!needle) return "yes";
    if (asciiFold(haystack).includes(asciiFold(needle))) return "yes";
    return haystack.toLowerCase().includes(needle.toLowerCase()) ? "maybe" : "no";
  }

  const DAY_MS = 86400000;
  function utcDay(ms) { return new Date(ms).toISOString().slice(0, 10); }

  /**
   * "yes", "no" or "maybe": does this report belong to the current filters? From/to are the
   * server's local dates, whose zone we do not know: any zone from UTC-12 to UTC+14 is possible.
   */
  function matches(r) {
    if (state.color === "color" && r.color !== true) return "no";
    if (state.color === "mono" && r.color !== false) return "no";
    const fields = { user: C.text(r.user), computer: C.text(r.computer), printer: C.text(r.printer), q: C.text(r.document) };
    let result = "yes";
    for (const k of TEXT_FILTERS) {
      const m = containsCheck(fields[k], state[k]);
      if (m === "no") return "no";
      if (m === "maybe") result = "maybe";
    }
    if (state.from || state.to) {
      const ms = Date.parse(C.text(r.received));
      if (Number.isNaN(ms)) return "maybe";
      const earliest = utcDay(ms - 12 * 3600000);
      const latest = utcDay(ms + 14 * 3600000);
      if ((state.from && latest < state.from) || (state.to && earliest > state.to)) return "no";
      if ((state.from && earliest < state.from) || (state.to && latest > state.to)) result = "maybe";
    }
    return result;
  }

  /** Newest-first first page: the only view where a new report has a known place (the top). */
  function isLiveView() { return state.page === 1 && state.sort === "received" && state.dir === "desc"; }

  let newCount = 0;
  function resetNewCount() {
    newCount = 0;
    const button = $("live-new");
    button.hidden = true;
    delete button.dataset.count;
  }
  function showRefresh(text) {
    const button = $("live-new");
    button.textContent = text;
    button.dataset.count = String(newCount);
    button.hidden = false;
  }

  function applyLive(raw) {
    const r = C.obj(raw);
    const id = String(C.num(r.id));
    // Already shown, or older than what the last load counted: not news.
    if (view.ids.has(id) || C.num(r.id) <= view.maxId) return;
    const match = matches(r);
    if (match === "no") return;
    if (match === "yes" && isLiveView() && view.loaded) {
      const empty = tbody.querySelector("tr.empty-row");
      if (empty) empty.remove();
      const tr = rowElement(r);
      tr.classList.add("is-new");
      setTimeout(() => tr.classList.remove("is-new"), 3000);
      tbody.insertBefore(tr, tbody.firstChild);
      view.ids.add(id);
      view.maxId = Math.max(view.maxId, C.num(r.id));
      while (tbody.rows.length > state.size) {
        const gone = tbody.rows[tbody.rows.length - 1];
        view.ids.delete(gone.dataset.id);
        gone.remove();
      }
      view.total += 1;
      view.totalPages += Math.max(0, C.num(r.pages));
      renderTotals();
      C.markReady();
      return;
    }
    newCount += 1;
    showRefresh(C.tn("reports.new", newCount));
  }

  function onLive(row) {
    if (loading) pending.push(row);
    else applyLive(row);
  }

  function onReopen() {
    // Reports may have come while the stream was down: the live view reloads; others offer a refresh.
    if (isLiveView()) load();
    else showRefresh(C.t("reports.reconnected"));
  }

  /* ---- Events ----------------------------------------------------------- */

  $("filters").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const next = readForm();
    if (next.from && next.to && next.from > next.to) {
      C.showMessage(C.t("reports.dateOrder"), "error");
      return;
    }
    next.page = 1;
    commit(next);
  });

  $("filter-clear").addEventListener("click", () => {
    const next = Object.assign({}, state, { page: 1 });
    FILTER_KEYS.forEach((k) => { next[k] = ""; });
    commit(next);
  });

  table.tHead.addEventListener("click", (ev) => {
    const button = ev.target.closest("button[data-sort]");
    if (!button) return;
    const key = button.dataset.sort;
    let dir;
    if (key === state.sort) dir = state.dir === "asc" ? "desc" : "asc";
    else dir = key === "received" || key === "pages" ? "desc" : "asc"; // newest / biggest first
    commit(Object.assign({}, state, { sort: key, dir, page: 1 }));
  });

  C.wirePager(() => state, pageCount, (changes) => commit(Object.assign({}, state, changes)), DEFAULT_SIZE);
  $("live-new").addEventListener("click", () => { load(); });

  commit(state);
  C.openLive({ onReport: onLive, onReopen });
})();
