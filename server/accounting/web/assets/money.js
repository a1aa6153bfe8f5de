/* Money page: prices (checked for what they reach before they are set), the currency,
   departments (added, renamed, merged), the people import (previewed, then stored),
   statements to download and the paper factors. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);

  let currency = { code: "EUR", digits: 2 };
  let departments = [];
  let pendingPrice = null; // the body a check was made for, waiting for "Set the price"
  let importText = null; // the previewed file, stored only as it was previewed
  const changes = C.changes(() => load());
  const change = (work, successText) => changes.run(work, successText);

  /* ---- Prices ----------------------------------------------------------- */

  function renderPrices(data) {
    currency = { code: C.text(data.currency) || "EUR", digits: C.num(data.digits) };
    $("currency-note").textContent = C.t("money.amountsIn", { currency: currency.code });
    $("currency").value = currency.code;
    const tbody = $("prices-table").tBodies[0];
    C.clear(tbody);
    const rows = C.list(data.prices).map(C.obj);
    if (!rows.length) {
      tbody.appendChild(C.el("tr", { className: "empty-row" }, [C.el("td", { className: "empty", text: C.t("money.noPrices"), attrs: { colspan: "5" } })]));
    }
    rows.forEach((p) => {
      const printer = C.text(p.printer);
      tbody.appendChild(C.el("tr", { dataset: { printer, color: p.color === true ? "1" : "0", from: C.text(p.from) } }, [
        C.el("td", {}, [printer ? C.linkDatum(printer, C.drillHref("printer", printer)) : C.el("em", { text: C.t("money.everyPrinter") })]),
        C.el("td", { text: C.t(p.color === true ? "money.color" : "money.mono") }),
        C.el("td", { text: C.formatDay(p.from, true) }),
        C.el("td", { className: "num", text: C.formatMoney(p.minorUnits, currency.code, currency.digits), dataset: { value: String(C.num(p.minorUnits)) } }),
        C.el("td", { className: "admin-only" }, C.canChange() ? [
          C.el("button", { className: "btn btn-small btn-danger", text: C.t("common.delete"), attrs: { type: "button" }, dataset: { action: "remove-price" } })
        ] : [])
      ]));
    });
  }

  function priceBody(confirm) {
    return {
      printer: $("price-printer").value.trim(),
      color: $("price-kind").value === "color",
      from: $("price-from").value,
      amount: $("price-amount").value.trim(),
      confirm
    };
  }

  $("price-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = priceBody(false);
    if (!C.parseDay(body.from) || !body.amount) { C.showMessage(C.t("money.priceRequired"), "error"); return; }
    try {
      const reply = await C.api.post("/console/api/money/prices", body);
      pendingPrice = Object.assign({}, body, { confirm: true });
      const reports = C.num(reply.reports);
      $("price-confirm-text").textContent = C.tn("money.reaches", reports, { from: C.formatDay(body.from, true) });
      $("price-confirm").dataset.reports = String(reports);
      $("price-confirm").hidden = false;
      $("price-set").focus();
      C.clearMessage();
    } catch (err) {
      C.showError(err);
    }
  });
  // A changed form is checked again before anything is set.
  ["price-printer", "price-kind", "price-from", "price-amount"].forEach((id) => $(id).addEventListener("input", () => {
    pendingPrice = null;
    $("price-confirm").hidden = true;
  }));
  $("price-set").addEventListener("click", async () => {
    if (!pendingPrice) return;
    const body = pendingPrice;
    const ok = await change(() => C.api.post("/console/api/money/prices", body), C.t("money.priceSet"));
    if (ok) {
      pendingPrice = null;
      $("price-confirm").hidden = true;
      $("price-form").reset();
    }
  });
  $("price-cancel").addEventListener("click", () => { pendingPrice = null; $("price-confirm").hidden = true; });

  $("prices-table").addEventListener("click", async (ev) => {
    const b = ev.target.closest("button[data-action='remove-price']");
    if (!b || changes.busy) return;
    const row = b.closest("tr").dataset;
    if (!window.confirm(C.t("money.removePriceConfirm", { from: C.formatDay(row.from, true) }))) return;
    const p = new URLSearchParams({ printer: row.printer, color: row.color, from: row.from });
    await change(() => C.api.del("/console/api/money/prices?" + p.toString()), C.t("money.priceRemoved"));
  });

  $("currency-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const code = $("currency").value.trim().toUpperCase();
    change(() => C.api.put("/console/api/money/currency", { currency: code }), C.t("money.currencySet", { currency: code }));
  });

  /* ---- Departments ------------------------------------------------------ */

  let renaming = null; // { id, name }

  function renderDepartments() {
    const tbody = $("departments-table").tBodies[0];
    C.clear(tbody);
    $("departments-count").textContent = C.tn("money.departmentCount", departments.length);
    if (!departments.length) {
      tbody.appendChild(C.el("tr", { className: "empty-row" }, [C.el("td", { className: "empty", text: C.t("money.noDepartments"), attrs: { colspan: "3" } })]));
    }
    departments.forEach((d) => {
      let nameCell;
      let actions;
      if (renaming && renaming.id === d.id) {
        const box = C.el("input", { dir: "auto", attrs: { id: "rename-box", maxlength: "1024", "aria-label": C.t("money.newName") } });
        box.value = renaming.name;
        box.addEventListener("input", () => { renaming.name = box.value; });
        nameCell = C.el("td", {}, [box]);
        actions = [
          C.el("button", { className: "btn btn-small btn-primary", text: C.t("common.save"), attrs: { type: "button" }, dataset: { action: "save", id: String(d.id) } }),
          C.el("button", { className: "btn btn-small", text: C.t("common.cancel"), attrs: { type: "button" }, dataset: { action: "cancel", id: String(d.id) } })
        ];
      } else if (!C.canChange()) {
        nameCell = C.el("td", {}, [C.linkDatum(d.name, C.drillHref("department", d.id))]);
        actions = [];
      } else {
        nameCell = C.el("td", {}, [C.linkDatum(d.name, C.drillHref("department", d.id))]);
        const into = C.el("select", { className: "merge-into", attrs: { "aria-label": C.t("money.mergeInto", { name: d.name }) }, dataset: { id: String(d.id) } }, [
          C.el("option", { text: C.t("money.mergeChoose"), attrs: { value: "" } })
        ].concat(departments.filter((o) => o.id !== d.id).map((o) => C.el("option", { text: o.name, attrs: { value: String(o.id) } }))));
        actions = [
          C.el("button", { className: "btn btn-small", text: C.t("money.rename"), attrs: { type: "button" }, dataset: { action: "rename", id: String(d.id) } }),
          into,
          C.el("button", { className: "btn btn-small", text: C.t("money.merge"), attrs: { type: "button" }, dataset: { action: "merge", id: String(d.id) } }),
          C.el("button", { className: "btn btn-small btn-danger", text: C.t("common.delete"), attrs: { type: "button", title: C.t("money.removeDepartmentTitle") }, dataset: { action: "remove", id: String(d.id) } })
        ];
      }
      tbody.appendChild(C.el("tr", { dataset: { id: String(d.id) } }, [
        nameCell,
        C.numberCell(d.people),
        C.el("td", { className: "admin-only" }, [C.el("div", { className: "actions" }, actions)])
      ]));
    });
    const select = $("statement-department");
    const chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    departments.forEach((d) => select.appendChild(C.el("option", { text: d.name, attrs: { value: String(d.id) } })));
    select.value = departments.some((d) => String(d.id) === chosen) ? chosen : "";
    updateStatementLink();
  }

  $("department-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const name = $("department-name").value.trim();
    if (!name) { C.showMessage(C.t("money.nameRequired"), "error"); return; }
    if (await change(() => C.api.post("/console/api/money/departments", { name }), C.t("money.departmentAdded", { name }))) {
      $("department-form").reset();
    }
  });

  $("departments-table").addEventListener("click", async (ev) => {
    const b = ev.target.closest("button[data-action]");
    if (!b || changes.busy) return;
    const id = Number(b.dataset.id);
    const d = departments.find((x) => x.id === id);
    if (!d) return;
    if (b.dataset.action === "rename") {
      renaming = { id, name: d.name };
      renderDepartments();
      $("rename-box").focus();
    } else if (b.dataset.action === "cancel") {
      renaming = null;
      renderDepartments();
    } else if (b.dataset.action === "save") {
      const name = ($("rename-box").value || "").trim();
      if (await change(() => C.api.put("/console/api/money/departments/" + id, { name }), C.t("money.renamed", { name }))) renaming = null;
      renderDepartments();
    } else if (b.dataset.action === "remove") {
      if (!window.confirm(C.t("money.removeDepartmentConfirm", { name: d.name }))) return;
      await change(() => C.api.del("/console/api/money/departments/" + id), C.t("money.departmentRemoved", { name: d.name }));
    } else if (b.dataset.action === "merge") {
      const select = b.parentElement.querySelector("select.merge-into");
      const into = Number(select.value);
      const target = departments.find((x) => x.id === into);
      if (!target) { C.showMessage(C.t("money.mergeChooseFirst"), "error"); return; }
      if (!window.confirm(C.t("money.mergeConfirm", { from: d.name, into: target.name }))) return;
      await change(() => C.api.post("/console/api/money/departments/" + id + "/merge", { into }), C.t("money.merged", { from: d.name, into: target.name }));
    }
  });

  /* ---- Import ----------------------------------------------------------- */

  function renderImport(reply, stored) {
    $("import-result").hidden = false;
    const errors = C.list(reply.errors).map(C.obj);
    const errorTable = $("import-errors");
    const rowTable = $("import-rows");
    C.clear(errorTable.tBodies[0]);
    C.clear(rowTable.tBodies[0]);
    const summary = $("import-summary");
    if (errors.length) {
      summary.dataset.kind = "error";
      summary.textContent = C.tn("money.importErrors", C.num(reply.errorCount));
      errors.forEach((e) => errorTable.tBodies[0].appendChild(C.el("tr", {}, [
        C.numberCell(e.line), C.numberCell(e.column), C.datumCell(e.why)
      ])));
    } else {
      const o = C.obj(reply.outcome);
      summary.dataset.kind = stored ? "done" : "preview";
      summary.textContent = C.t(stored ? "money.importDone" : "money.importPreview", {
        added: C.formatNumber(o.added), changed: C.formatNumber(o.changed),
        unchanged: C.formatNumber(o.unchanged), departments: C.formatNumber(o.departmentsAdded)
      });
      C.list(reply.rows).map(C.obj).forEach((r) => rowTable.tBodies[0].appendChild(C.el("tr", {}, [
        C.numberCell(r.line), C.datumCell(r.host), C.datumCell(r.name), C.datumCell(r.lastName), C.datumCell(r.department)
      ])));
    }
    errorTable.hidden = !errors.length;
    rowTable.hidden = !!errors.length || stored;
    $("import-store").hidden = !!errors.length || stored;
  }

  $("import-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const file = $("import-file").files[0];
    if (!file) { C.showMessage(C.t("money.importChoose"), "error"); return; }
    try {
      const text = await file.text();
      const reply = await C.api.post("/console/api/money/import", { csv: text, confirm: false });
      importText = C.list(reply.errors).length ? null : text;
      renderImport(reply, false);
      C.clearMessage();
    } catch (err) {
      C.showError(err.status === 413 ? new C.ApiError(C.t("money.importTooLarge"), 413) : err);
    }
  });
  $("import-file").addEventListener("change", () => { importText = null; $("import-result").hidden = true; });
  $("import-store").addEventListener("click", async () => {
    if (importText === null || changes.busy) return;
    const text = importText;
    let reply = null;
    if (await change(async () => { reply = await C.api.post("/console/api/money/import", { csv: text, confirm: true }); }, C.t("money.imported"))) {
      importText = null;
      renderImport(reply, true);
    }
  });

  /* ---- Statements ------------------------------------------------------- */

  function lastMonth() {
    const now = new Date();
    const d = new Date(now.getFullYear(), now.getMonth() - 1, 1);
    return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0");
  }
  function updateStatementLink() {
    const month = $("statement-month").value;
    const p = new URLSearchParams({ month });
    if ($("statement-department").value) p.set("department", $("statement-department").value);
    $("statement-csv").href = "/console/api/money/statement.csv?" + p.toString();
    $("statement-pdf").href = "/console/api/money/statement.pdf?" + p.toString();
  }
  $("statement-month").value = lastMonth();
  $("statement-month").addEventListener("input", updateStatementLink);
  $("statement-department").addEventListener("change", updateStatementLink);
  ["statement-csv", "statement-pdf"].forEach((id) => $(id).addEventListener("click", (ev) => {
    if (!/^\d{4}-\d{2}$/.test($("statement-month").value)) { ev.preventDefault(); C.showMessage(C.t("money.monthRequired"), "error"); }
  }));

  /* ---- Paper ------------------------------------------------------------ */

  function renderPaper(p) {
    $("paper-sheet").value = String(C.num(p.sheetMilligrams));
    $("paper-wood-factor").value = String(C.num(p.woodGramsPerKilogram));
    $("paper-co2-factor").value = String(C.num(p.co2GramsPerKilogram));
  }
  $("paper-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const body = {
      sheetMilligrams: Number($("paper-sheet").value),
      woodGramsPerKilogram: Number($("paper-wood-factor").value),
      co2GramsPerKilogram: Number($("paper-co2-factor").value)
    };
    change(() => C.api.put("/console/api/money/paper", body), C.t("money.paperSaved"));
  });

  /* ---- Loading ---------------------------------------------------------- */

  async function load() {
    const [prices, kept, paper] = await Promise.all([
      C.api.get("/console/api/money/prices"),
      C.api.get("/console/api/money/departments"),
      C.api.get("/console/api/money/paper")
    ]);
    renderPrices(prices);
    departments = C.list(kept.departments).map(C.obj).map((d) => ({ id: C.num(d.id), name: C.text(d.name), people: C.num(d.people) }));
    renderDepartments();
    renderPaper(paper);
    C.lockForRole(document);
    C.markReady();
  }

  (async () => {
    try {
      await C.session;
      await load();
    } catch (err) {
      C.showError(err);
    }
  })();
  C.openLive({});
})();
