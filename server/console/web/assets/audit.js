/* Audit log page: the entries the filters ask for, newest first, a page at a time; an
   entry of many changes (an import) opens its details below. The filters live in the URL,
   and the CSV export takes the same ones. The chain's check is told above. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);
  const tbody = $("audit-table").tBodies[0];
  const COLUMNS = $("audit-table").tHead.rows[0].cells.length;
  const DEFAULT_SIZE = 50;
  const FILTERS = ["from", "to", "account", "action", "text"];

  function readState(search) {
    const p = new URLSearchParams(search);
    const s = { page: C.intIn(p.get("page"), 1, 1e9, 1), size: C.intIn(p.get("size"), 10, 200, DEFAULT_SIZE) };
    FILTERS.forEach((k) => { s[k] = (p.get(k) || "").trim(); });
    if (!C.parseDay(s.from)) s.from = "";
    if (!C.parseDay(s.to)) s.to = "";
    return s;
  }
  function filterQuery(s) {
    const p = new URLSearchParams();
    FILTERS.forEach((k) => { if (s[k]) p.set(k, s[k]); });
    return p;
  }
  function apiQuery(s) {
    const p = filterQuery(s);
    p.set("page", String(s.page));
    p.set("size", String(s.size));
    return p.toString();
  }
  function pageQuery(s) {
    const p = filterQuery(s);
    if (s.page !== 1) p.set("page", String(s.page));
    if (s.size !== DEFAULT_SIZE) p.set("size", String(s.size));
    return p.toString();
  }

  let state = readState(window.location.search);
  let total = 0;

  function fillForm() {
    $("audit-from").value = state.from;
    $("audit-to").value = state.to;
    $("audit-account").value = state.account;
    $("audit-action").value = state.action;
    $("audit-text").value = state.text;
    C.selectPageSize(state.size);
    const q = filterQuery(state).toString();
    $("audit-csv").href = "/console/api/audit.csv" + (q ? "?" + q : "");
  }

  /** A before or after value as the log keeps it (a name, a role, or compact JSON). */
  function valueCell(value, cut) {
    const td = C.cutDatumCell(value, cut);
    td.classList.add("audit-value");
    return td;
  }

  function row(raw) {
    const e = C.obj(raw);
    const id = C.num(e.id);
    const at = C.text(e.at);
    const action = C.el("td", { className: "audit-action" }, [C.el("code", { text: C.text(e.action) })]);
    if (e.hasDetails === true) {
      action.appendChild(C.el("button", { className: "btn btn-small btn-link", text: C.t("audit.details"), attrs: { type: "button" }, dataset: { action: "details", id: String(id) } }));
    }
    return C.el("tr", { dataset: { id: String(id), action: C.text(e.action) } }, [
      C.el("td", {}, [C.el("time", { text: C.formatDateTime(at, true), title: at, attrs: { datetime: at } })]),
      C.datumCell(e.actor),
      C.datumCell(e.address),
      action,
      C.cutDatumCell(e.subject, e.subjectCut === true),
      valueCell(e.before, e.beforeCut === true),
      valueCell(e.after, e.afterCut === true)
    ]);
  }

  async function load() {
    const data = await C.api.get("/console/api/audit?" + apiQuery(state));
    total = Math.max(0, C.num(data.total));
    C.clear(tbody);
    const entries = C.list(data.entries);
    entries.forEach((e) => tbody.appendChild(row(e)));
    if (!entries.length) {
      tbody.appendChild(C.el("tr", { className: "empty-row" }, [C.el("td", { className: "empty", text: C.t("audit.empty"), attrs: { colspan: String(COLUMNS) } })]));
    }
    const count = $("audit-count");
    count.dataset.value = String(total);
    count.textContent = C.tn("audit.count", total);
    C.showPager(state.page, C.pageCount(total, state.size));
    C.markReady();
  }

  async function check() {
    const box = $("chain");
    try {
      const c = await C.api.get("/console/api/audit/check");
      const intact = c.intact === true;
      box.dataset.state = intact ? "intact" : "broken";
      box.dataset.kind = intact ? "done" : "error";
      box.textContent = intact
        ? C.tn("audit.chainIntact", C.num(c.entries), { head: C.text(c.head).slice(0, 16) })
        : C.t("audit.chainBroken", { at: C.formatNumber(C.num(c.brokenAt)), entries: C.formatNumber(C.num(c.entries)) });
      box.title = C.text(c.head);
    } catch (err) {
      C.showError(err);
    }
  }

  function go(changes) {
    state = Object.assign({}, state, changes);
    const q = pageQuery(state);
    window.history.pushState(null, "", window.location.pathname + (q ? "?" + q : ""));
    fillForm();
    load().catch(C.showError);
  }

  $("audit-filters").addEventListener("submit", (ev) => {
    ev.preventDefault();
    go({ from: $("audit-from").value, to: $("audit-to").value, account: $("audit-account").value.trim(),
      action: $("audit-action").value.trim(), text: $("audit-text").value.trim(), page: 1 });
  });
  C.wirePager(() => state, () => C.pageCount(total, state.size), go, DEFAULT_SIZE);
  window.addEventListener("popstate", () => { state = readState(window.location.search); fillForm(); load().catch(C.showError); });

  /* ---- Details ---------------------------------------------------------- */

  function person(p) {
    const o = C.obj(p);
    return [o.host, [o.name, o.lastName].filter((x) => C.text(x)).join(" "), o.department].map(C.text).filter((x) => x).join(" · ");
  }

  async function showDetails(id) {
    const reply = await C.api.get("/console/api/audit/" + encodeURIComponent(String(id)));
    const e = C.obj(reply.entry);
    const section = $("audit-details");
    section.hidden = false;
    section.dataset.id = String(id);
    $("audit-details-summary").textContent = C.t("audit.detailsOf", { action: C.text(e.action), at: C.formatDateTime(C.text(e.at), true), counts: C.text(e.after) });
    const body = $("audit-details-table").tBodies[0];
    C.clear(body);
    let list = [];
    try { list = C.list(JSON.parse(C.text(e.details))); } catch (err) { list = []; }
    list.map(C.obj).forEach((c) => body.appendChild(C.el("tr", { dataset: { change: C.text(c.change) } }, [
      C.numberCell(c.line),
      C.el("td", { text: C.t(c.change === "added" ? "audit.added" : "audit.changed") }),
      C.datumCell(c.before ? person(c.before) : ""),
      C.datumCell(person(c.after))
    ])));
    section.scrollIntoView({ block: "nearest" });
  }
  tbody.addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-action='details']");
    if (b) showDetails(b.dataset.id).catch(C.showError);
  });
  $("audit-details-close").addEventListener("click", () => { $("audit-details").hidden = true; });

  (async () => {
    try {
      await C.session;
      fillForm();
      await Promise.all([load(), check()]);
    } catch (err) {
      C.showError(err);
    }
  })();
  // The connection light, as on every page.
  C.openLive({});
})();
