/* Reports page: filtered, sorted, paged table of stored reports; filters live in the URL;
   live reports are inserted when they certainly belong on the page shown, else counted. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);

  const SORT_KEYS = ["received", "user", "computer", "printer", "pages", "document"];
  const TEXT_FILTERS = ["user", "computer", "printer", "q"];
  const FILTER_KEYS = ["from", "to", "user", "computer", "printer", "color", "q"];
  // A drill-down's view: one person or department (ids), one printer or computer (exact names).
  // They have no field in the form; the scope line shows them.
  const SCOPE_KEYS = ["person", "department", "printerIs", "computerIs"];
  const QUERY_KEYS = FILTER_KEYS.concat(SCOPE_KEYS);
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
      person: /^[1-9]\d{0,17}$/.test(p.get("person") || "") ? p.get("person") : "",
      department: /^\d{1,18}$/.test(p.get("department") || "") ? p.get("department") : "",
      printerIs: p.get("printerIs") || "",
      computerIs: p.get("computerIs") || "",
      scopeName: p.get("scopeName") || "",
      sort: SORT_KEYS.includes(sort) ? sort : "received",
      dir: p.get("dir") === "asc" ? "asc" : "desc",
      page: C.intIn(p.get("page"), 1, 1e9, 1),
      size: C.intIn(p.get("size"), 10, 200, DEFAULT_SIZE)
    };
  }

  /** Query for the API and the CSV: filters that are set, the sort, and paging when asked. */
  function apiQuery(s, paging) {
    const p = new URLSearchParams();
    QUERY_KEYS.forEach((k) => { if (s[k]) p.set(k, s[k]); });
    p.set("sort", s.sort);
    p.set("dir", s.dir);
    if (paging) { p.set("page", String(s.page)); p.set("size", String(s.size)); }
    return p.toString();
  }

  /** Query for the address bar: like apiQuery but without defaults, so links stay short. */
  function pageQuery(s) {
    const p = new URLSearchParams();
    QUERY_KEYS.forEach((k) => { if (s[k]) p.set(k, s[k]); });
    if (s.scopeName && SCOPE_KEYS.some((k) => s[k])) p.set("scopeName", s.scopeName);
    if (s.sort !== "received") p.set("sort", s.sort);
    if (s.dir !== "desc") p.set("dir", s.dir);
    if (s.page !== 1) p.set("page", String(s.page));
    if (s.size !== DEFAULT_SIZE) p.set("size", String(s.size));
    return p.toString();
  }

  let state = readState(window.location.search);
  // The site's currency, as the last reply said.
  const money = { currency: "EUR", digits: 2 };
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
    // Names lead to their pages; a cut name is not the whole key, so it leads nowhere.
    const linked = (field, className, href) => (r[field + "Cut"] === true
      ? cell(field, className)
      : C.el("td", { className }, [C.linkDatum(r[field], href)]));
    const userId = C.num(r.userId);
    const tr = C.el("tr", { dataset: { id: String(id) } }, [
      C.el("td", { className: "col-received" }, [
        C.el("time", { text: C.formatDateTime(received), title: received, attrs: { datetime: received } })
      ]),
      C.cutDatumCell(startOf(r), r.startDateCut === true || r.startTimeCut === true, "col-start", whole),
      linked("user", "col-user", userId > 0 ? C.drillHref("person", userId) : ""),
      linked("computer", "col-computer", C.text(r.computer) ? C.drillHref("computer", C.text(r.computer)) : ""),
      linked("printer", "col-printer", C.text(r.printer) ? C.drillHref("printer", C.text(r.printer)) : ""),
      C.numberCell(r.pages),
      C.el("td", { className: "col-color", dataset: { value: color ? "color" : "mono" } }, [
        C.el("span", { className: "badge" + (color ? " badge-color" : ""), text: C.t(color ? "reports.isColor" : "reports.isMono") })
      ]),
      C.el("td", { className: "num col-cost", dataset: { value: String(C.num(r.cost)) },
        text: typeof r.cost === "number" ? C.formatMoney(r.cost, money.currency, money.digits) : "" }),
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

  function renderScope() {
    const on = SCOPE_KEYS.filter((k) => state[k]);
    $("scope").hidden = !on.length;
    if (!on.length) return;
    const kind = state.person ? "person" : state.department ? "department" : state.printerIs ? "printer" : "computer";
    const name = state.scopeName || state.printerIs || state.computerIs || ("#" + (state.person || state.department));
    $("scope-text").textContent = C.t("reports.scope." + kind, { name });
  }

  /** The cost of the whole view: asked apart, as it reads every report the view holds. */
  let costController = null;
  let costTimer = 0;
  async function loadCost() {
    if (costController) costController.abort();
    const mine = new AbortController();
    costController = mine;
    const slot = $("reports-cost");
    slot.dataset.value = "";
    slot.textContent = C.t("reports.costLoading");
    try {
      const data = await C.api.get("/console/api/money/reports-cost?" + apiQuery(state, false), mine.signal);
      if (costController !== mine) return;
      slot.dataset.value = String(C.num(data.cost));
      slot.textContent = C.t("reports.cost", { cost: C.formatMoney(data.cost, data.currency, data.digits) });
    } catch (err) {
      if (err && err.name === "AbortError") return;
      slot.textContent = "";
    }
  }

  function render(data) {
    const rows = C.list(data.rows);
    if (typeof data.currency === "string") money.currency = data.currency;
    if (typeof data.digits === "number") money.digits = data.digits;
    renderScope();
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
    $("export-costed").href = "/console/api/money/reports.csv?" + apiQuery(state, false);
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
      loadCost();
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
    // Whose department a person is in, the page does not know.
    if (state.person && String(C.num(r.userId)) !== state.person) return "no";
    if (state.printerIs && C.text(r.printer) !== state.printerIs) return "no";
    if (state.computerIs && asciiFold(C.text(r.computer)) !== asciiFold(state.computerIs)) return "no";
    if (state.department) return "maybe";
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
      clearTimeout(costTimer);
      costTimer = setTimeout(loadCost, 1000); // a burst costs one look-up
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
    const next = Object.assign({}, state, { page: 1, scopeName: "" });
    QUERY_KEYS.forEach((k) => { next[k] = ""; });
    commit(next);
  });

  $("scope-clear").addEventListener("click", () => {
    const next = Object.assign({}, state, { page: 1, scopeName: "" });
    SCOPE_KEYS.forEach((k) => { next[k] = ""; });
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
