/* Drill-down page of one department, person, computer or printer: its pages and money,
   the last 30 days and 12 months, its top printers, people and documents, and a link to
   its reports. Which one comes from the address: ?kind=...&id=... or &name=... */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);
  const KINDS = ["department", "person", "computer", "printer"];
  const params = new URLSearchParams(window.location.search);
  const kind = KINDS.includes(params.get("kind")) ? params.get("kind") : "";
  const key = kind === "department" || kind === "person" ? params.get("id") || "" : params.get("name") || "";
  const charts = { days: null, months: null };
  let currency = { code: "EUR", digits: 2 };

  function money(value) { return C.formatMoney(C.num(value), currency.code, currency.digits); }

  /** The view of the Reports page that holds exactly this page's reports. */
  function reportsHref(name) {
    const p = new URLSearchParams();
    if (kind === "department") p.set("department", key);
    else if (kind === "person") p.set("person", key);
    else if (kind === "computer") p.set("computerIs", key);
    else p.set("printerIs", key);
    p.set("scopeName", name);
    return "/console/reports?" + p.toString();
  }

  function renderHead(d) {
    const name = kind === "department" && C.num(d.id) === 0 ? C.t("money.noDepartment") : C.text(d.name);
    $("drill-kind").textContent = C.t("drill.kind." + kind);
    $("drill-name").textContent = name;
    $("drill-name").title = name;
    document.title = C.t("drill.pageTitle", { name });
    const sub = $("drill-sub");
    C.clear(sub);
    const part = (labelKey, value, href) => {
      if (sub.childNodes.length) sub.appendChild(document.createTextNode(" · "));
      sub.appendChild(document.createTextNode(C.t(labelKey) + " "));
      sub.appendChild(C.linkDatum(value, href));
    };
    if (kind === "department") sub.appendChild(document.createTextNode(C.tn("drill.people", C.num(d.people))));
    if (kind === "person") {
      if (d.computer) part("drill.computer", d.computer, d.computerCut ? "" : C.drillHref("computer", C.text(d.computer)));
      part("drill.department", C.text(d.department) || C.t("money.noDepartment"),
        C.drillHref("department", C.num(d.departmentId)));
    }
    if (kind === "computer") {
      if (C.num(d.personId) > 0) part("drill.usedBy", d.person, C.drillHref("person", C.num(d.personId)));
      else sub.appendChild(document.createTextNode(C.t("drill.noPerson")));
    }
    $("drill-reports").href = reportsHref(name);
    // A person's or a department's statement of a month.
    const statement = (kind === "person" || kind === "department") && Number(key) > 0;
    $("drill-statement").hidden = !statement;
    if (statement) updateStatement();
  }

  function updateStatement() {
    const month = $("drill-month").value;
    const p = new URLSearchParams({ month });
    p.set(kind, key);
    $("drill-statement-pdf").href = "/console/api/money/statement.pdf?" + p.toString();
    $("drill-statement-csv").href = "/console/api/money/statement.csv?" + p.toString();
  }
  (function lastMonth() {
    const now = new Date();
    const d = new Date(now.getFullYear(), now.getMonth() - 1, 1);
    $("drill-month").value = d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0");
    $("drill-month").addEventListener("input", updateStatement);
  })();

  function renderFigure(id, figures) {
    const f = C.obj(figures);
    const box = $(id);
    box.dataset.value = String(C.num(f.pages));
    box.querySelector(".figure-value").textContent = C.formatNumber(f.pages);
    box.querySelector(".figure-unit").textContent = C.tn("overview.pages", C.num(f.pages));
    const cost = box.querySelector(".figure-cost");
    cost.textContent = money(f.cost);
    cost.dataset.value = String(C.num(f.cost));
  }

  function renderTop(listId, rows, nameKey, hrefOf, valueOf) {
    const list = $(listId);
    C.clear(list);
    const items = C.list(rows).map(C.obj);
    if (!items.length) list.appendChild(C.el("li", { className: "empty", text: C.t("overview.emptyTop") }));
    const max = Math.max(1, ...items.map((r) => C.num(r.pages)));
    for (const r of items) {
      const fill = C.el("span", { className: "bar-fill" });
      fill.style.width = Math.max(0, Math.min(100, (C.num(r.pages) / max) * 100)).toFixed(1) + "%";
      list.appendChild(C.el("li", { dataset: { value: String(C.num(r.pages)), cost: String(C.num(r.cost)) } }, [
        C.linkDatum(r[nameKey], r[nameKey + "Cut"] === true || !hrefOf ? "" : hrefOf(r)),
        C.el("span", { className: "count", text: valueOf(r) }),
        C.el("span", { className: "bar", attrs: { "aria-hidden": "true" } }, [fill])
      ]));
    }
  }

  function chart(canvasId, existing, labels, rows) {
    const color = rows.map((d) => Math.max(0, C.num(d.colorPages)));
    const mono = rows.map((d, i) => Math.max(0, C.num(d.pages) - color[i]));
    const canvas = $(canvasId);
    const made = C.stackedBars(canvas, existing, labels, mono, color, (i) => C.t("drill.costOf", { cost: money(rows[i].cost) }));
    canvas.hidden = !made;
    return made;
  }

  function fillTable(tableId, rows, labelOf) {
    const tbody = $(tableId).tBodies[0];
    C.clear(tbody);
    rows.slice().reverse().forEach((d) => tbody.appendChild(C.el("tr", {}, [
      C.el("td", { text: labelOf(d) }), C.numberCell(d.pages), C.numberCell(d.colorPages),
      C.el("td", { className: "num", text: money(d.cost), dataset: { value: String(C.num(d.cost)) } })
    ])));
  }

  const monthFormat = (() => {
    try { return new Intl.DateTimeFormat(navigator.languages, { month: "short", year: "2-digit", timeZone: "UTC" }); } catch (e) { return new Intl.DateTimeFormat(undefined, { month: "short", year: "2-digit", timeZone: "UTC" }); }
  })();
  function formatMonth(ym) {
    const m = /^(\d{4})-(\d{2})$/.exec(C.text(ym));
    return m ? monthFormat.format(new Date(Date.UTC(+m[1], +m[2] - 1, 1))) : C.text(ym);
  }

  function render(d) {
    currency = { code: C.text(d.currency) || "EUR", digits: C.num(d.digits) };
    renderHead(d);
    renderFigure("figure-month", d.month);
    renderFigure("figure-year", d.year);
    const year = C.obj(d.year);
    const share = $("figure-share");
    share.dataset.value = String(C.num(year.colorShare));
    share.querySelector(".figure-value").textContent = C.formatPercent(year.colorShare);
    share.querySelector(".figure-sub").textContent = C.t("drill.colorOf", { color: C.formatNumber(year.colorPages), pages: C.formatNumber(year.pages) });
    const paper = C.obj(d.paperYear);
    const paperBox = $("figure-paper");
    paperBox.dataset.value = String(C.num(paper.sheets));
    paperBox.querySelector(".figure-value").textContent = C.tn("money.sheets", C.num(paper.sheets));
    paperBox.querySelector(".figure-sub").textContent = C.t("drill.paperSub", { wood: C.formatMass(paper.woodGrams), co2: C.formatMass(paper.co2Grams) });

    const days = C.list(d.days).map(C.obj);
    const months = C.list(d.months).map(C.obj);
    charts.days = chart("chart-days", charts.days, days.map((x) => C.formatDay(x.date)), days);
    charts.months = chart("chart-months", charts.months, months.map((x) => formatMonth(x.month)), months);
    fillTable("days-table", days, (x) => C.formatDay(x.date, true));
    fillTable("months-table", months, (x) => formatMonth(x.month));

    const withCost = (r) => C.formatNumber(r.pages) + " · " + money(r.cost);
    $("top-printers-card").hidden = kind === "printer";
    $("top-people-card").hidden = kind === "person";
    renderTop("top-printers", d.topPrinters, "printer", (r) => C.drillHref("printer", C.text(r.printer)), withCost);
    renderTop("top-people", d.topPeople, "person", (r) => C.drillHref("person", C.num(r.id)), withCost);
    renderTop("top-documents", d.topDocuments, "document", null, (r) => C.tn("drill.pagesCount", C.num(r.pages)));

    const agent = C.obj(d.agent);
    $("agent-card").hidden = !d.agent;
    if (d.agent) {
      const list = $("agent-fields");
      C.clear(list);
      [["agents.colIp", C.text(agent.ip)], ["agents.colVersion", C.formatVersion(agent.version)],
        ["agents.colLastSeen", C.formatDateTime(agent.lastSeen)], ["agents.colFirstSeen", C.formatDateTime(agent.firstSeen)]]
        .forEach(([label, value]) => {
          list.appendChild(C.el("dt", { text: C.t(label) }));
          list.appendChild(C.el("dd", { text: value, dir: "auto" }));
        });
    }
  }

  async function refresh() {
    if (!kind || !key) { C.showMessage(C.t("drill.nothing"), "error"); return; }
    const p = new URLSearchParams({ kind });
    p.set(kind === "department" || kind === "person" ? "id" : "name", key);
    try {
      render(await C.api.get("/console/api/money/drill?" + p.toString()));
      C.clearMessage();
      await C.session;
      C.markReady();
    } catch (err) {
      C.showError(err);
    }
  }

  let timer = 0;
  refresh();
  // New reports refresh the page, at most once every few seconds.
  C.openLive({ onReport: () => { if (!timer) timer = setTimeout(() => { timer = 0; refresh(); }, 3000); }, onReopen: refresh });
})();
