/* People page: the computer-to-person map. Add, edit in place, remove (after an in-page
   confirmation); computers that enrolled themselves are badged and can be listed alone. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const $ = (id) => document.getElementById(id);
  const table = $("people-table");
  const tbody = table.tBodies[0];
  const COLUMNS = table.tHead.rows[0].cells.length;

  let people = [];
  let departments = []; // { id, name }, by name
  // One row at a time is edited or asked about; the draft survives re-renders.
  let editing = null; // { id, host, name, lastName }
  let confirming = null; // id
  let busy = false;

  function normalise(raw) {
    const p = C.obj(raw);
    return {
      id: C.num(p.id),
      host: C.text(p.host),
      name: C.text(p.name),
      lastName: C.text(p.lastName),
      enrolled: p.enrolled === true,
      login: C.text(p.login),
      mail: C.text(p.mail),
      leftAt: C.text(p.leftAt),
      reports: Math.max(0, C.num(p.reports)),
      department: C.num(p.departmentId),
      // A name longer than the page edits comes cut: saving it would store the cut text.
      hostCut: p.hostCut === true, nameCut: p.nameCut === true, lastNameCut: p.lastNameCut === true
    };
  }

  function visible() {
    const onlyEnrolled = $("filter-enrolled").checked;
    const needle = $("people-filter").value.trim().toLowerCase();
    return people.filter((p) => {
      if (onlyEnrolled && !p.enrolled) return false;
      if (!needle) return true;
      return [p.host, p.name, p.lastName, p.login, p.mail].some((s) => s.toLowerCase().includes(needle));
    });
  }

  /* ---- Rows ------------------------------------------------------------- */

  function button(labelKey, action, className, id) {
    return C.el("button", { className: "btn btn-small " + (className || ""), text: C.t(labelKey), attrs: { type: "button" }, dataset: { action, id: String(id) } });
  }

  function statusCell(p) {
    const td = C.el("td", { className: "col-status" });
    if (p.enrolled) {
      td.appendChild(C.el("span", { className: "badge badge-enrolled", text: C.t("people.enrolled"), title: C.t("people.enrolledTitle") }));
    }
    if (p.leftAt) {
      td.appendChild(C.el("span", { className: "badge badge-left", text: C.t("people.left"), title: C.t("people.leftTitle", { when: C.formatDateTime(p.leftAt) }) }));
    } else if (p.login) {
      td.appendChild(C.el("span", { className: "badge badge-directory", text: C.t("people.fromDirectory"), title: p.mail ? p.login + " <" + p.mail + ">" : p.login }));
    }
    return td;
  }

  /** The person's department, changed at once from the list. */
  function departmentCell(p) {
    const select = C.el("select", { className: "department-select", attrs: { "aria-label": C.t("people.departmentOf", { name: p.name }) }, dataset: { id: String(p.id) } }, [
      C.el("option", { text: C.t("money.noDepartment"), attrs: { value: "" } })
    ].concat(departments.map((d) => C.el("option", { text: d.name, attrs: { value: String(d.id) } }))));
    select.value = p.department > 0 ? String(p.department) : "";
    select.disabled = !C.canChange();
    return C.el("td", { className: "col-department" }, [select]);
  }

  function viewRow(p) {
    let actions;
    if (confirming === p.id) {
      actions = [
        C.el("span", { className: "ask", text: C.t("people.confirmDelete") }),
        button("common.delete", "confirm-delete", "btn-danger-solid", p.id),
        button("common.cancel", "cancel", "", p.id)
      ];
    } else if (!C.canChange()) {
      actions = [];
    } else {
      const edit = button("common.edit", "edit", "", p.id);
      if (p.hostCut || p.nameCut || p.lastNameCut) {
        edit.disabled = true;
        edit.title = C.t("people.tooLong");
      }
      actions = [edit, button("common.delete", "delete", "btn-danger", p.id)];
    }
    return C.el("tr", { dataset: { id: String(p.id), enrolled: p.enrolled ? "1" : "0" } }, [
      p.hostCut ? C.cutDatumCell(p.host, true, "col-host")
        : p.host ? C.el("td", { className: "col-host" }, [C.linkDatum(p.host, C.drillHref("computer", p.host))])
          : C.el("td", { className: "col-host note", text: C.t("people.noComputer") }),
      p.nameCut ? C.cutDatumCell(p.name, true, "col-name") : C.el("td", { className: "col-name" }, [C.linkDatum(p.name, C.drillHref("person", p.id))]),
      C.cutDatumCell(p.lastName, p.lastNameCut, "col-lastname"),
      departmentCell(p),
      C.numberCell(p.reports),
      statusCell(p),
      C.el("td", {}, [C.el("div", { className: "actions" }, actions)])
    ]);
  }

  function input(id, field, labelKey) {
    const box = C.el("input", { dir: "auto", attrs: { id, maxlength: "255", autocomplete: "off", "aria-label": C.t(labelKey) } });
    box.value = editing[field];
    box.addEventListener("input", () => { editing[field] = box.value; });
    return C.el("td", {}, [box]);
  }

  function editRow(p) {
    return C.el("tr", { className: "is-editing", dataset: { id: String(p.id), enrolled: p.enrolled ? "1" : "0" } }, [
      input("edit-host", "host", "people.host"),
      input("edit-name", "name", "people.name"),
      input("edit-lastname", "lastName", "people.lastName"),
      departmentCell(p),
      C.numberCell(p.reports),
      statusCell(p),
      C.el("td", {}, [C.el("div", { className: "actions" }, [
        button("common.save", "save", "btn-primary", p.id),
        button("common.cancel", "cancel", "", p.id)
      ])])
    ]);
  }

  function render() {
    const rows = visible();
    C.clear(tbody);
    rows.forEach((p) => tbody.appendChild(editing && editing.id === p.id ? editRow(p) : viewRow(p)));
    if (!rows.length) {
      tbody.appendChild(C.el("tr", { className: "empty-row" }, [
        C.el("td", { className: "empty", text: C.t(people.length ? "people.emptyFiltered" : "people.empty"), attrs: { colspan: String(COLUMNS) } })
      ]));
    }
    const enrolled = people.filter((p) => p.enrolled).length;
    const note = $("enrolled-note");
    note.hidden = enrolled === 0;
    note.dataset.value = String(enrolled);
    note.textContent = enrolled ? C.tn("people.enrolledCount", enrolled) : "";
    const count = $("people-count");
    count.dataset.value = String(rows.length);
    count.textContent = C.tn("people.count", rows.length);
    C.markReady();
  }

  async function load() {
    const [data, kept] = await Promise.all([C.api.get("/console/api/people"), C.api.get("/console/api/money/departments")]);
    people = C.list(data.people).map(normalise);
    departments = C.list(kept.departments).map(C.obj).map((d) => ({ id: C.num(d.id), name: C.text(d.name) }));
    if (editing && !people.some((p) => p.id === editing.id)) editing = null;
    if (confirming !== null && !people.some((p) => p.id === confirming)) confirming = null;
  }

  /** Runs one change against the server, then reloads the list; the server's refusal is shown as is. */
  async function change(work, successText, hint) {
    if (busy) return false;
    busy = true;
    try {
      await work();
      await load();
      C.showMessage(successText, "info");
      return true;
    } catch (err) {
      if (hint && err && err.status === 409) C.showMessage(err.message + " " + hint, "error");
      else C.showError(err);
      return false;
    } finally {
      busy = false;
      render();
    }
  }

  function bodyOf(host, name, lastName) {
    return { host: host.trim(), name: name.trim(), lastName: lastName.trim() };
  }

  /* ---- Events ----------------------------------------------------------- */

  $("person-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = bodyOf($("person-host").value, $("person-name").value, $("person-lastname").value);
    if (!body.host || !body.name) { C.showMessage(C.t("people.required"), "error"); return; }
    let newId = null;
    const ok = await change(async () => {
      const reply = await C.api.post("/console/api/people", body);
      newId = C.num(reply.id);
    }, C.t("people.added", { host: body.host }));
    if (ok) {
      $("person-form").reset();
      const tr = tbody.querySelector('tr[data-id="' + String(newId) + '"]');
      if (tr) tr.classList.add("is-new");
      $("person-host").focus();
    }
  });

  async function save() {
    // Read the fields themselves: not every way of changing a field fires "input".
    [["edit-host", "host"], ["edit-name", "name"], ["edit-lastname", "lastName"]].forEach(([id, field]) => {
      const box = $(id);
      if (box) editing[field] = box.value;
    });
    const body = bodyOf(editing.host, editing.name, editing.lastName);
    if (!body.host || !body.name) { C.showMessage(C.t("people.required"), "error"); return; }
    const id = editing.id;
    const ok = await change(() => C.api.put("/console/api/people/" + encodeURIComponent(String(id)), body),
      C.t("people.saved", { host: body.host }));
    if (ok) { editing = null; render(); }
  }

  tbody.addEventListener("click", async (ev) => {
    const b = ev.target.closest("button[data-action]");
    if (!b || busy) return;
    const id = Number(b.dataset.id);
    const person = people.find((p) => p.id === id);
    if (!person) return;
    switch (b.dataset.action) {
      case "edit":
        editing = { id, host: person.host, name: person.name, lastName: person.lastName };
        confirming = null;
        render();
        $("edit-name").focus();
        break;
      case "save":
        await save();
        break;
      case "cancel":
        editing = null;
        confirming = null;
        render();
        break;
      case "delete":
        confirming = id;
        editing = null;
        render();
        break;
      case "confirm-delete": {
        confirming = null;
        await change(() => C.api.del("/console/api/people/" + encodeURIComponent(String(id))),
          C.t("people.deleted", { host: person.host }), C.t("people.deleteHint"));
        break;
      }
    }
  });

  // Enter saves and Escape abandons an edit, as in a form.
  tbody.addEventListener("keydown", (ev) => {
    if (!editing || ev.target.tagName !== "INPUT") return;
    if (ev.key === "Enter") { ev.preventDefault(); save(); }
    else if (ev.key === "Escape") { editing = null; render(); }
  });

  tbody.addEventListener("change", async (ev) => {
    const select = ev.target.closest("select.department-select");
    if (!select || busy) return;
    const id = Number(select.dataset.id);
    const person = people.find((p) => p.id === id);
    if (!person) return;
    const department = select.value ? Number(select.value) : null;
    const name = department === null ? C.t("money.noDepartment") : (departments.find((d) => d.id === department) || {}).name;
    await change(() => C.api.put("/console/api/money/people/" + encodeURIComponent(String(id)) + "/department", { department }),
      C.t("people.movedTo", { name: person.name, department: name || "" }));
  });

  /* ---- Directory -------------------------------------------------------- */

  let directoryPoll = null;

  function renderDirectory(d) {
    const card = $("directory");
    card.hidden = d.configured !== true;
    if (card.hidden) return;
    $("directory-source").textContent = C.t("directory.source", { source: C.text(d.source), minutes: C.num(d.intervalMinutes) });
    const last = d.last ? C.obj(d.last) : null;
    const line = $("directory-last");
    const list = $("directory-changes");
    C.clear(list);
    list.hidden = true;
    if (d.running === true) {
      line.textContent = C.t("directory.running");
    } else if (!last) {
      line.textContent = C.t("directory.never");
    } else {
      const counts = C.obj(last.counts);
      const when = { when: C.formatDateTime(C.text(last.finished)), actor: C.text(last.actor) };
      line.textContent = last.ok !== true ? C.t("directory.failed", Object.assign(when, { why: C.text(last.why) }))
        : C.t(last.mode === "dry-run" ? "directory.lastDryRun" : "directory.lastSync", Object.assign(when, {
          added: C.num(counts.added), changed: C.num(counts.changed), left: C.num(counts.left),
          computers: C.num(counts.computers), unchanged: C.num(counts.unchanged), skipped: C.num(counts.skipped) }));
      C.list(last.changes).map(C.obj).forEach((c) => {
        const before = C.text(c.before);
        list.appendChild(C.el("li", { dir: "auto", text: C.text(c.kind) + " " + C.text(c.subject) + ": " + (before ? before + " → " : "") + C.text(c.after) }));
      });
      if (C.num(last.moreChanges) > 0) list.appendChild(C.el("li", { text: C.t("directory.more", { count: C.num(last.moreChanges) }) }));
      list.hidden = !list.children.length;
    }
    for (const id of ["directory-sync", "directory-dry-run"]) $(id).disabled = d.running === true || !C.canChange();
  }

  /** The directory's card; whether a sync is still under way. */
  async function loadDirectory() {
    const d = C.obj(await C.api.get("/console/api/directory"));
    renderDirectory(d);
    clearTimeout(directoryPoll);
    // While a sync runs, its outcome is fetched again shortly; then the list, which it may have changed.
    if (d.running === true) {
      directoryPoll = setTimeout(async () => {
        try {
          if (!(await loadDirectory())) { await load(); render(); }
        } catch (err) { C.showError(err); }
      }, 1000);
    }
    return d.running === true;
  }

  async function startDirectory(dryRun) {
    try {
      await C.api.post("/console/api/directory/sync", { dryRun });
      C.showMessage(C.t(dryRun ? "directory.dryRunStarted" : "directory.syncStarted"), "info");
    } catch (err) {
      C.showError(err);
    }
    await loadDirectory().catch(C.showError);
  }

  $("directory-sync").addEventListener("click", () => startDirectory(false));
  $("directory-dry-run").addEventListener("click", () => startDirectory(true));

  $("filter-enrolled").addEventListener("change", render);
  $("people-filter").addEventListener("input", render);

  (async () => {
    try {
      await load();
      await C.session;
      render();
      await loadDirectory();
    } catch (err) {
      C.showError(err);
    }
  })();
  C.openLive({});
})();
