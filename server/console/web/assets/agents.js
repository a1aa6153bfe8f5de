/* Agents page: every workstation seen, sorted by a clicked header and filtered by text, in the browser. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);
  const table = $("agents-table");
  const tbody = table.tBodies[0];
  const COLUMNS = table.tHead.rows[0].cells.length;

  const TEXT_KEYS = ["host", "ip", "peer", "clientType"];
  const NUMBER_KEYS = ["version", "registrations", "notices"];
  const TIME_KEYS = ["firstSeen", "lastSeen"];

  let agents = [];
  let sort = { key: "lastSeen", dir: "desc" }; // most recently seen first
  const collator = new Intl.Collator(C.lang, { numeric: true, sensitivity: "base" });

  function normalise(raw) {
    const a = C.obj(raw);
    const time = (v) => { const ms = Date.parse(C.text(v)); return Number.isNaN(ms) ? null : ms; };
    const count = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
    return {
      host: C.text(a.host), ip: C.text(a.ip), peer: C.text(a.peer), clientType: C.text(a.clientType),
      version: count(a.version), registrations: Math.max(0, C.num(a.registrations)), notices: Math.max(0, C.num(a.notices)),
      firstSeen: C.text(a.firstSeen), lastSeen: C.text(a.lastSeen),
      firstSeenMs: time(a.firstSeen), lastSeenMs: time(a.lastSeen)
    };
  }

  /** Compares two agents by the current key; missing values (no version, bad date) always go last. */
  function compare(a, b) {
    const key = sort.key;
    const sign = sort.dir === "asc" ? 1 : -1;
    let x, y;
    if (TIME_KEYS.includes(key)) { x = a[key + "Ms"]; y = b[key + "Ms"]; }
    else { x = a[key]; y = b[key]; }
    if (NUMBER_KEYS.includes(key) || TIME_KEYS.includes(key)) {
      if (x === null && y === null) return 0;
      if (x === null) return 1;
      if (y === null) return -1;
      return sign * (x - y);
    }
    if (!x && !y) return 0;
    if (!x) return 1;
    if (!y) return -1;
    return sign * collator.compare(x, y);
  }

  function matches(a, needle) {
    if (!needle) return true;
    const hay = TEXT_KEYS.map((k) => a[k]).concat(a.version === null ? [] : [C.formatVersion(a.version)]);
    return hay.some((s) => s.toLowerCase().includes(needle));
  }

  function timeCell(iso) {
    return C.el("td", {}, [iso ? C.el("time", { text: C.formatDateTime(iso, true), title: iso, attrs: { datetime: iso } }) : C.t("common.none")]);
  }

  function row(a) {
    return C.el("tr", { dataset: { id: a.host } }, [
      C.datumCell(a.host, "col-host"),
      C.datumCell(a.ip, "col-ip"),
      C.datumCell(a.peer, "col-peer"),
      C.el("td", { text: C.formatVersion(a.version), dataset: { value: a.version === null ? "" : String(a.version) } }),
      C.datumCell(a.clientType, "col-client"),
      timeCell(a.firstSeen),
      timeCell(a.lastSeen),
      C.numberCell(a.registrations),
      C.numberCell(a.notices)
    ]);
  }

  function render() {
    const needle = $("agents-filter").value.trim().toLowerCase();
    const rows = agents.filter((a) => matches(a, needle)).sort(compare);
    C.clear(tbody);
    rows.forEach((a) => tbody.appendChild(row(a)));
    if (!rows.length) {
      tbody.appendChild(C.el("tr", { className: "empty-row" }, [
        C.el("td", { className: "empty", text: C.t(agents.length ? "agents.emptyFiltered" : "agents.empty"), attrs: { colspan: String(COLUMNS) } })
      ]));
    }
    table.querySelectorAll("th[data-col]").forEach((th) => {
      const on = th.dataset.col === sort.key;
      th.setAttribute("aria-sort", on ? (sort.dir === "asc" ? "ascending" : "descending") : "none");
      const label = th.querySelector("[data-i18n]");
      th.querySelector("button").title = C.t("common.sortBy", { column: label ? label.textContent : "" });
    });
    const count = $("agents-count");
    count.dataset.value = String(rows.length);
    count.textContent = rows.length === agents.length
      ? C.tn("agents.count", agents.length)
      : C.t("agents.countFiltered", { shown: C.formatNumber(rows.length), total: C.tn("agents.count", agents.length) });
    C.markReady();
  }

  table.tHead.addEventListener("click", (ev) => {
    const b = ev.target.closest("button[data-sort]");
    if (!b) return;
    const key = b.dataset.sort;
    if (key === sort.key) sort = { key, dir: sort.dir === "asc" ? "desc" : "asc" };
    else sort = { key, dir: TEXT_KEYS.includes(key) ? "asc" : "desc" };
    render();
  });
  $("agents-filter").addEventListener("input", render);

  (async () => {
    try {
      const data = await C.api.get("/console/api/agents");
      agents = C.list(data.agents).map(normalise);
      await C.session;
      render();
    } catch (err) {
      C.showError(err);
    }
  })();
  C.openLive({});
})();
