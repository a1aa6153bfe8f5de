/* Accounts page: every account with its role. An administrator adds one (its first
   password), changes a role or removes an account; the server keeps the last
   administrator and refuses an auditor whatever this page shows. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);
  const tbody = $("accounts-table").tBodies[0];
  const changes = C.changes(() => load());
  const change = (work, successText) => changes.run(work, successText);

  function roleSelect(a) {
    const select = C.el("select", { className: "role-select", attrs: { "aria-label": C.t("accounts.roleOf", { name: a.name }) }, dataset: { name: a.name } },
      ["administrator", "auditor"].map((r) => C.el("option", { text: C.t("role." + r), attrs: { value: r } })));
    select.value = a.role;
    return select;
  }

  function row(a) {
    const canChange = C.canChange();
    return C.el("tr", { dataset: { name: a.name, role: a.role } }, [
      C.datumCell(a.name),
      C.el("td", {}, [canChange ? roleSelect(a) : C.el("span", { className: "badge", text: C.t("role." + a.role) })]),
      C.el("td", {}, [a.created ? C.el("time", { text: C.formatDateTime(a.created, true), title: a.created, attrs: { datetime: a.created } }) : C.t("common.none")]),
      C.el("td", { className: "admin-only" }, canChange ? [
        C.el("button", { className: "btn btn-small btn-danger", text: C.t("common.delete"), attrs: { type: "button" }, dataset: { action: "remove", name: a.name } })
      ] : [])
    ]);
  }

  async function load() {
    const data = await C.api.get("/console/api/accounts");
    const accounts = C.list(data.accounts).map(C.obj).map((a) => ({ name: C.text(a.name), role: C.text(a.role) === "administrator" ? "administrator" : "auditor", created: C.text(a.created) }));
    C.clear(tbody);
    accounts.forEach((a) => tbody.appendChild(row(a)));
    C.markReady();
  }

  const path = (name) => "/console/api/accounts/" + encodeURIComponent(name);

  $("account-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = { name: $("account-name").value, password: $("account-password").value, role: $("account-role").value };
    if (!body.name.trim() || !body.password) { C.showMessage(C.t("accounts.required"), "error"); return; }
    if (await change(() => C.api.post("/console/api/accounts", body), C.t("accounts.added", { name: body.name }))) {
      $("account-form").reset();
    }
  });
  tbody.addEventListener("change", async (ev) => {
    const select = ev.target.closest("select.role-select");
    if (!select) return;
    const name = select.dataset.name;
    const role = select.value;
    if (!(await change(() => C.api.put(path(name), { role }), C.t("accounts.roleSet", { name, role: C.t("role." + role) })))) {
      await load().catch(C.showError); // the refused choice goes back
    }
  });
  tbody.addEventListener("click", async (ev) => {
    const b = ev.target.closest("button[data-action='remove']");
    if (!b || changes.busy) return;
    const name = b.dataset.name;
    if (!window.confirm(C.t("accounts.removeConfirm", { name }))) return;
    await change(() => C.api.del(path(name)), C.t("accounts.removed", { name }));
  });

  (async () => {
    try {
      await C.session;
      await load();
    } catch (err) {
      C.showError(err);
    }
  })();
  // The connection light, as on every page.
  C.openLive({});
})();
