/* Overview page: figures, colour/mono split, top lists, pages per day; refreshed by live reports. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);
  const REFRESH_GAP_MS = 500; // live bursts cause at most one re-fetch per half second

  const charts = { days: null, color: null };

  const cssVar = C.cssVar;

  function renderFigure(id, period) {
    const box = $(id);
    const p = C.obj(period);
    const pages = C.num(p.pages);
    const jobs = C.num(p.jobs);
    box.dataset.value = String(pages);
    box.dataset.jobs = String(jobs);
    box.querySelector(".figure-value").textContent = C.formatNumber(pages);
    box.querySelector(".figure-unit").textContent = C.tn("overview.pages", pages);
    box.querySelector(".figure-sub").textContent = C.tn("overview.jobs", jobs);
  }

  function renderTop(listId, rows, nameKey, hrefOf) {
    const list = $(listId);
    C.clear(list);
    const items = C.list(rows).map(C.obj);
    if (!items.length) {
      list.appendChild(C.el("li", { className: "empty", text: C.t("overview.emptyTop") }));
      return;
    }
    const max = Math.max(1, ...items.map((r) => C.num(r.pages)));
    for (const r of items) {
      const pages = C.num(r.pages);
      const fill = C.el("span", { className: "bar-fill" });
      // Width through the CSSOM: allowed by the CSP, unlike a style attribute.
      fill.style.width = Math.max(0, Math.min(100, (pages / max) * 100)).toFixed(1) + "%";
      const cut = r[nameKey + "Cut"] === true;
      list.appendChild(C.el("li", { dataset: { value: String(pages) } }, [
        C.linkDatum(r[nameKey], cut || !hrefOf ? "" : hrefOf(r)),
        C.el("span", { className: "count", text: C.formatNumber(pages) }),
        C.el("span", { className: "bar", attrs: { "aria-hidden": "true" } }, [fill])
      ]));
    }
  }

  /** Cost on each figure, the month's top departments and its paper. */
  function renderMoney(m) {
    const money = (v) => C.formatMoney(C.num(C.obj(v).cost), m.currency, m.digits);
    [["figure-today", m.today], ["figure-week", m.week], ["figure-month", m.month]].forEach(([id, period]) => {
      const slot = $(id).querySelector(".figure-cost");
      slot.textContent = money(period);
      slot.dataset.value = String(C.num(C.obj(period).cost));
    });
    const list = $("top-departments");
    C.clear(list);
    const items = C.list(m.topDepartments).map(C.obj);
    if (!items.length) list.appendChild(C.el("li", { className: "empty", text: C.t("overview.emptyTop") }));
    const max = Math.max(1, ...items.map((r) => C.num(r.cost)));
    for (const r of items) {
      const fill = C.el("span", { className: "bar-fill" });
      fill.style.width = Math.max(0, Math.min(100, (C.num(r.cost) / max) * 100)).toFixed(1) + "%";
      const name = C.num(r.id) > 0 ? C.text(r.department) : C.t("money.noDepartment");
      list.appendChild(C.el("li", { dataset: { value: String(C.num(r.cost)), pages: String(C.num(r.pages)) } }, [
        C.linkDatum(name, r.departmentCut === true ? "" : C.drillHref("department", C.num(r.id))),
        C.el("span", { className: "count", text: money(r) }),
        C.el("span", { className: "bar", attrs: { "aria-hidden": "true" } }, [fill])
      ]));
    }
    const paper = C.obj(m.paperMonth);
    $("paper-sheets").textContent = C.tn("money.sheets", C.num(paper.sheets));
    $("paper-wood").textContent = C.formatMass(paper.woodGrams);
    $("paper-co2").textContent = C.formatMass(paper.co2Grams);
  }

  function renderSplit(colorPages, monoPages) {
    const total = colorPages + monoPages;
    const put = (id, value) => {
      const dd = $(id);
      dd.dataset.value = String(value);
      C.clear(dd);
      dd.appendChild(document.createTextNode(C.formatNumber(value)));
      if (total > 0) {
        dd.appendChild(C.el("span", { className: "share", text: C.t("overview.share", { percent: C.formatPercent(value / total) }) }));
      }
    };
    put("figure-color", colorPages);
    put("figure-mono", monoPages);
  }

  function chartMissing(canvas) {
    const box = canvas.parentElement;
    if (box.querySelector(".chart-missing")) return;
    canvas.hidden = true;
    box.appendChild(C.el("p", { className: "chart-missing", text: C.t("overview.noChart") }));
  }

  function renderColorChart(colorPages, monoPages) {
    const canvas = $("chart-color");
    if (typeof window.Chart !== "function") { chartMissing(canvas); return; }
    const labels = [C.t("overview.color"), C.t("overview.mono")];
    const data = [colorPages, monoPages];
    if (charts.color) {
      charts.color.data.datasets[0].data = data;
      charts.color.update();
      return;
    }
    charts.color = new window.Chart(canvas, {
      type: "doughnut",
      data: {
        labels,
        datasets: [{
          data,
          backgroundColor: [cssVar("--chart-color", "#d9480f"), cssVar("--chart-mono", "#5a6473")],
          borderWidth: 1
        }]
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        cutout: "62%",
        plugins: {
          legend: { position: "bottom" },
          tooltip: { callbacks: { label: (ctx) => ctx.label + ": " + C.formatNumber(ctx.parsed) } }
        }
      }
    });
  }

  function renderDays(days) {
    const rows = C.list(days).map(C.obj);
    const labels = rows.map((d) => C.formatDay(d.date));
    const color = rows.map((d) => Math.max(0, C.num(d.colorPages)));
    const mono = rows.map((d, i) => Math.max(0, C.num(d.pages) - color[i]));

    // The same figures as a table: readable without the chart and for screen readers.
    const tbody = $("days-table").tBodies[0];
    C.clear(tbody);
    rows.slice().reverse().forEach((d) => {
      tbody.appendChild(C.el("tr", {}, [
        C.el("td", { text: C.formatDay(d.date, true) }),
        C.numberCell(d.pages),
        C.numberCell(d.colorPages)
      ]));
    });

    const canvas = $("chart-days");
    charts.days = C.stackedBars(canvas, charts.days, labels, mono, color);
    if (!charts.days) chartMissing(canvas);
  }

  function render(data) {
    renderFigure("figure-today", data.today);
    renderFigure("figure-week", data.week);
    renderFigure("figure-month", data.month);
    const colorPages = Math.max(0, C.num(data.colorPages));
    const monoPages = Math.max(0, C.num(data.monoPages));
    renderSplit(colorPages, monoPages);
    renderColorChart(colorPages, monoPages);
    // A name several people share leads to their reports; one person's to the person.
    renderTop("top-users", data.topUsers, "user", (r) => (C.num(r.id) > 0
      ? C.drillHref("person", C.num(r.id))
      : "/console/reports?" + new URLSearchParams({ user: C.text(r.user) }).toString()));
    renderTop("top-printers", data.topPrinters, "printer", (r) => C.drillHref("printer", C.text(r.printer)));
    renderMoney(C.obj(data.money));
    $("days-note").textContent = data.since ? C.t("overview.daysNote", { date: C.formatDay(data.since, true) }) : "";
    renderDays(data.days);
  }

  /* Refresh scheduling: never two fetches at once, never closer than REFRESH_GAP_MS. */
  let lastStart = 0;
  let timer = 0;
  let running = false;
  let again = false;

  async function refresh() {
    timer = 0;
    running = true;
    lastStart = Date.now();
    try {
      render(await C.api.get("/console/api/overview"));
      C.clearMessage();
      await C.session;
      C.markReady();
    } catch (err) {
      C.showError(err);
    } finally {
      running = false;
      if (again) { again = false; schedule(); }
    }
  }

  function schedule() {
    if (running) { again = true; return; }
    if (timer) return;
    timer = setTimeout(refresh, Math.max(0, lastStart + REFRESH_GAP_MS - Date.now()));
  }

  refresh();
  C.openLive({ onReport: schedule, onReopen: schedule });
})();
