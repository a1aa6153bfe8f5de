/* Shared code of the console pages: translation, server calls, the live stream,
   formatting and DOM builders. Everything the server sends is treated as untrusted
   text: the DOM is built with createElement/textContent only, never from markup. */
(function () {
  "use strict";

  /* ---- Translation ---------------------------------------------------- */

  const I18N = window.CorvessaI18n;
  const prefs = Array.isArray(navigator.languages) && navigator.languages.length
    ? navigator.languages.slice() : [navigator.language || "en"];
  const lang = I18N.pick(prefs);
  const table = I18N.messages[lang];
  const english = I18N.messages.en;
  const pluralRules = new Intl.PluralRules(lang);

  // Numbers and dates follow the browser's own locale, which may differ from the text language.
  function makeFormat(Ctor, options) {
    try { return new Ctor(prefs, options); } catch (e) { return new Ctor(undefined, options); }
  }
  const numberFormat = makeFormat(Intl.NumberFormat);
  const percentFormat = makeFormat(Intl.NumberFormat, { style: "percent", maximumFractionDigits: 0 });
  const dateTimeFormat = makeFormat(Intl.DateTimeFormat, { dateStyle: "medium", timeStyle: "medium" });
  const shortDateTimeFormat = makeFormat(Intl.DateTimeFormat, { dateStyle: "medium", timeStyle: "short" });
  // Server dates (YYYY-MM-DD) are calendar days, not instants: format them in UTC so they never shift.
  const dayFormat = makeFormat(Intl.DateTimeFormat, { day: "numeric", month: "short", timeZone: "UTC" });
  const longDayFormat = makeFormat(Intl.DateTimeFormat, { dateStyle: "medium", timeZone: "UTC" });

  function has(obj, key) { return Object.prototype.hasOwnProperty.call(obj, key); }

  /** Message `key` with {placeholders} filled in one pass (values are never re-scanned). */
  function t(key, params) {
    let text = has(table, key) ? table[key] : has(english, key) ? english[key] : key;
    if (params) {
      text = text.replace(/\{(\w+)\}/g, (whole, name) => (has(params, name) ? String(params[name]) : whole));
    }
    return text;
  }

  /** Counted message: `key.one`, `key.other`, ... chosen by the language's plural rules. */
  function tn(key, count, params) {
    const form = key + "." + pluralRules.select(count);
    const chosen = has(table, form) || has(english, form) ? form : key + ".other";
    return t(chosen, Object.assign({ count: formatNumber(count) }, params || {}));
  }

  /** Translates the static markup: data-i18n (text), -placeholder, -title, -aria-label. */
  function translate(root) {
    const scope = root || document;
    document.documentElement.lang = lang;
    scope.querySelectorAll("[data-i18n]").forEach((el) => { el.textContent = t(el.dataset.i18n); });
    scope.querySelectorAll("[data-i18n-placeholder]").forEach((el) => { el.placeholder = t(el.dataset.i18nPlaceholder); });
    scope.querySelectorAll("[data-i18n-title]").forEach((el) => { el.title = t(el.dataset.i18nTitle); });
    scope.querySelectorAll("[data-i18n-aria-label]").forEach((el) => {
      el.setAttribute("aria-label", t(el.dataset.i18nAriaLabel));
    });
  }

  /* ---- Values from the server (never trusted to have the right type) ---- */

  function num(value) { return typeof value === "number" && Number.isFinite(value) ? value : 0; }
  function text(value) {
    if (typeof value === "string") return value;
    if (value === null || value === undefined) return "";
    return typeof value === "object" ? "" : String(value);
  }
  function list(value) { return Array.isArray(value) ? value : []; }
  function obj(value) { return value && typeof value === "object" && !Array.isArray(value) ? value : {}; }

  /* ---- Formatting ------------------------------------------------------ */

  function formatNumber(value) { return numberFormat.format(num(value)); }
  function formatPercent(fraction) { return percentFormat.format(num(fraction)); }

  /** An ISO instant in the browser's locale and time zone; unreadable input is shown as it came. */
  function formatDateTime(iso, short) {
    const s = text(iso);
    const ms = Date.parse(s);
    return Number.isNaN(ms) ? s : (short ? shortDateTimeFormat : dateTimeFormat).format(new Date(ms));
  }

  function parseDay(ymd) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text(ymd));
    if (!m) return null;
    const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
    return d.getUTCMonth() === +m[2] - 1 ? d : null;
  }
  function formatDay(ymd, long) {
    const d = parseDay(ymd);
    if (!d) return text(ymd);
    return (long ? longDayFormat : dayFormat).format(d);
  }

  /** Money kept in minor units of `currency` (`digits` after the point) in the browser's locale. */
  const moneyFormats = new Map();
  function formatMoney(minorUnits, currency, digits) {
    const code = /^[A-Z]{3}$/.test(text(currency)) ? currency : "EUR";
    const places = Number.isInteger(digits) && digits >= 0 && digits <= 4 ? digits : 2;
    const key = code + places;
    if (!moneyFormats.has(key)) {
      moneyFormats.set(key, makeFormat(Intl.NumberFormat, { style: "currency", currency: code, minimumFractionDigits: places, maximumFractionDigits: places }));
    }
    return moneyFormats.get(key).format(num(minorUnits) / Math.pow(10, places));
  }

  /** Grams as g, kg or t. */
  function formatMass(grams) {
    const g = num(grams);
    if (g >= 1e6) return makeFormat(Intl.NumberFormat, { maximumFractionDigits: 1 }).format(g / 1e6) + " t";
    if (g >= 1000) return makeFormat(Intl.NumberFormat, { maximumFractionDigits: 1 }).format(g / 1000) + " kg";
    return formatNumber(Math.round(g)) + " g";
  }

  /** The drill-down page of a department or person (by id), computer or printer (by name). */
  function drillHref(kind, key) {
    const p = new URLSearchParams({ kind });
    p.set(kind === "department" || kind === "person" ? "id" : "name", String(key));
    return "/console/drill?" + p.toString();
  }

  /** Agent versions travel as integers with two implied decimals: 402 is 4.02. */
  function formatVersion(v) {
    if (typeof v !== "number" || !Number.isInteger(v) || v < 0) return v === null || v === undefined ? t("common.none") : text(v);
    return Math.floor(v / 100) + "." + String(v % 100).padStart(2, "0");
  }

  /* ---- DOM builders ---------------------------------------------------- */

  /**
   * el("td", {className, text, title, dir, attrs, dataset, on}, children).
   * Children may be nodes or strings (added as text nodes).
   */
  function el(tag, props, children) {
    const node = document.createElement(tag);
    const p = props || {};
    if (p.className) node.className = p.className;
    if (p.text !== undefined) node.textContent = p.text;
    if (p.title !== undefined) node.title = p.title;
    if (p.dir) node.dir = p.dir;
    if (p.attrs) Object.keys(p.attrs).forEach((k) => { if (p.attrs[k] !== null) node.setAttribute(k, p.attrs[k]); });
    if (p.dataset) Object.keys(p.dataset).forEach((k) => { node.dataset[k] = p.dataset[k]; });
    if (p.on) Object.keys(p.on).forEach((k) => node.addEventListener(k, p.on[k]));
    (children || []).forEach((c) => {
      if (c === null || c === undefined) return;
      node.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return node;
  }

  /**
   * A piece of server text that may be long or carry bidi controls: isolated with dir=auto
   * (a U+202E cannot reorder what follows), cut with an ellipsis by CSS, full text in the tooltip.
   */
  function datum(value, className) {
    const s = text(value);
    return el("span", { className: "datum" + (className ? " " + className : ""), text: s, title: s, dir: "auto" });
  }

  /** Table cell holding datum(value). */
  function datumCell(value, className) { return el("td", { className: className || "" }, [datum(value)]); }

  /**
   * datumCell for a text the server sent cut ("<field>Cut": true): the cut text and, after it,
   * a visible mark saying so; with `onWhole` the mark is a button that fetches the whole text.
   */
  function cutDatumCell(value, cut, className, onWhole) {
    if (cut !== true) return datumCell(value, className);
    const s = text(value);
    const shown = el("span", { className: "datum", text: s, title: s + "…", dir: "auto" });
    const mark = onWhole
      ? el("button", { className: "cut-mark", text: t("common.cut"), title: t("common.cutTitle"), attrs: { type: "button" }, on: { click: onWhole } })
      : el("span", { className: "cut-mark", text: t("common.cutShort"), title: t("common.cutNote") });
    return el("td", { className: (className || "") + " is-cut", dataset: { cut: "1" } }, [
      el("span", { className: "cut-wrap" }, [shown, mark])
    ]);
  }

  /** A datum that leads to `href` (a page of this console), or the plain datum without one. */
  function linkDatum(value, href, className) {
    if (!href) return datum(value, className);
    const s = text(value);
    return el("a", { className: "datum datum-link" + (className ? " " + className : ""), text: s, title: s, dir: "auto", attrs: { href } });
  }

  function numberCell(value) {
    return el("td", { className: "num", text: formatNumber(value), dataset: { value: String(num(value)) } });
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  /* ---- Charts ---------------------------------------------------------- */

  function cssVar(name, fallback) {
    const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }

  /**
   * Mono and colour pages as stacked bars on `canvas`; `existing` (the chart this returned
   * before) is updated in place. `footer(index)` adds a line to the tooltip. Null without Chart.js.
   */
  function stackedBars(canvas, existing, labels, mono, color, footer) {
    if (typeof window.Chart !== "function") return null;
    if (existing) {
      existing.data.labels = labels;
      existing.data.datasets[0].data = mono;
      existing.data.datasets[1].data = color;
      existing.update();
      return existing;
    }
    return new window.Chart(canvas, {
      type: "bar",
      data: {
        labels,
        datasets: [
          { label: t("overview.mono"), data: mono, backgroundColor: cssVar("--chart-mono", "#5a6473"), stack: "pages" },
          { label: t("overview.color"), data: color, backgroundColor: cssVar("--chart-color", "#d9480f"), stack: "pages" }
        ]
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: "index", intersect: false },
        scales: {
          x: { stacked: true, grid: { display: false }, ticks: { autoSkip: true, maxRotation: 0 } },
          y: { stacked: true, beginAtZero: true, grid: { color: cssVar("--chart-grid", "#e3e6ea") }, ticks: { precision: 0, callback: (v) => formatNumber(v) } }
        },
        plugins: {
          legend: { position: "bottom" },
          tooltip: {
            callbacks: {
              label: (ctx) => ctx.dataset.label + ": " + formatNumber(ctx.parsed.y),
              footer: (items) => (footer && items.length ? footer(items[0].dataIndex) : "")
            }
          }
        }
      }
    });
  }

  /* ---- Messages -------------------------------------------------------- */

  /** Shows text (server errors included) in #message; kind is "error" or "info". */
  function showMessage(message, kind) {
    const box = document.getElementById("message");
    if (!box) return;
    box.textContent = message;
    box.dataset.kind = kind || "error";
    box.hidden = false;
  }
  function showError(err) {
    if (err && err.status === 401) return; // already on the way to the sign-in page
    showMessage(err && err.message ? err.message : t("error.badReply"), "error");
  }
  function clearMessage() {
    const box = document.getElementById("message");
    if (box) { box.hidden = true; box.textContent = ""; }
  }

  /**
   * A page's changes, one at a time: each refusal shown as the server words
   * it, and after a change the page reloads what it shows (`reload`).
   */
  function changes(reload) {
    let busy = false;
    return {
      get busy() { return busy; },
      async run(work, successText) {
        if (busy) return false;
        busy = true;
        try {
          await work();
          showMessage(successText, "info");
          await reload();
          return true;
        } catch (err) {
          showError(err);
          return false;
        } finally {
          busy = false;
        }
      }
    };
  }

  /* ---- Server calls ---------------------------------------------------- */

  class ApiError extends Error {
    constructor(message, status) { super(message); this.name = "ApiError"; this.status = status; }
  }

  function csrfToken() {
    const meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.content : "";
  }

  function goSignIn() { window.location.assign("/console/signin"); }

  /**
   * JSON request. Resolves to the reply object; rejects with ApiError whose message is
   * the server's {"error"} text when there is one. 401 sends the browser to the sign-in page.
   */
  async function request(method, url, body, signal) {
    const headers = { Accept: "application/json" };
    const init = { method, headers, credentials: "same-origin", cache: "no-store", signal };
    if (method !== "GET" && method !== "HEAD") headers["X-CSRF-Token"] = csrfToken();
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(url, init);
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      throw new ApiError(t("error.network"), 0);
    }
    // A session that ended may also show up as a redirect to the sign-in page.
    if (res.status === 401 || (res.redirected && new URL(res.url).pathname === "/console/signin")) {
      goSignIn();
      throw new ApiError(t("error.session"), 401);
    }
    const raw = await res.text();
    let data;
    try { data = raw ? JSON.parse(raw) : null; } catch (e) { data = undefined; }
    if (!res.ok) {
      const message = data && typeof data.error === "string" && data.error.trim() ? data.error : t("error.status", { status: res.status });
      throw new ApiError(message, res.status);
    }
    if (!data || typeof data !== "object" || Array.isArray(data)) throw new ApiError(t("error.badReply"), res.status);
    return data;
  }

  const api = Object.freeze({
    get: (url, signal) => request("GET", url, undefined, signal),
    post: (url, body) => request("POST", url, body),
    put: (url, body) => request("PUT", url, body),
    del: (url) => request("DELETE", url)
  });

  /* ---- Live stream ----------------------------------------------------- */

  function setLiveState(open) {
    const box = document.getElementById("live-state");
    if (!box) return;
    box.dataset.state = open ? "open" : "closed";
    box.title = t(open ? "live.openTitle" : "live.closedTitle");
    const label = box.querySelector(".live-label");
    if (label) label.textContent = t(open ? "live.open" : "live.closed");
  }

  /**
   * Opens /console/api/live. onReport(row) gets each well-formed report; onReopen() runs when
   * the stream comes back after a break (reports may have been missed meanwhile).
   * EventSource retries network breaks by itself but gives up for good on an HTTP error,
   * so then we retry ourselves with a growing pause, after checking that the session still holds.
   */
  function openLive(handlers) {
    const onReport = handlers && handlers.onReport;
    const onReopen = handlers && handlers.onReopen;
    let source = null;
    let timer = 0;
    let delay = 1000;
    let opened = false;

    function connect() {
      source = new EventSource("/console/api/live");
      source.addEventListener("open", () => {
        setLiveState(true);
        delay = 1000;
        if (opened && onReopen) onReopen();
        opened = true;
      });
      source.addEventListener("report", (ev) => {
        let row;
        try { row = JSON.parse(ev.data); } catch (e) { return; } // a broken event is skipped, not fatal
        if (row && typeof row === "object" && !Array.isArray(row) && onReport) onReport(row);
      });
      source.addEventListener("error", () => {
        setLiveState(false);
        if (source.readyState === EventSource.CLOSED) retryLater();
      });
    }

    function retryLater() {
      if (source) source.close();
      source = null;
      clearTimeout(timer);
      timer = setTimeout(() => {
        api.get("/console/api/session").then(connect, (err) => {
          if (err && err.status !== 401) retryLater(); // 401: already leaving for the sign-in page
        });
      }, delay);
      delay = Math.min(delay * 2, 30000);
    }

    // Leave no stream open behind a page that is gone; a page restored from the cache reconnects.
    window.addEventListener("pagehide", () => {
      clearTimeout(timer);
      if (source) source.close();
      source = null;
      setLiveState(false);
    });
    window.addEventListener("pageshow", (ev) => { if (ev.persisted && !source) { opened = true; connect(); } });
    setLiveState(false);
    connect();
  }

  /* ---- Paged tables (Reports, Agents) ----------------------------------- */

  /** A whole number in [min, max] from a query or a form, else the fallback. */
  function intIn(value, min, max, fallback) {
    const n = /^\d{1,9}$/.test(value || "") ? parseInt(value, 10) : NaN;
    return Number.isInteger(n) && n >= min && n <= max ? n : fallback;
  }

  /** How many pages `total` rows take at `size` a page (at least one). */
  function pageCount(total, size) { return Math.max(1, Math.ceil(Math.max(0, num(total)) / size)); }

  /** The sort buttons of a table's head: which column sorts, which way, and their titles. */
  function markSort(table, sort, dir) {
    table.querySelectorAll("th[data-col]").forEach((th) => {
      const on = th.dataset.col === sort;
      th.setAttribute("aria-sort", on ? (dir === "asc" ? "ascending" : "descending") : "none");
      const label = th.querySelector("[data-i18n]");
      th.querySelector("button").title = t("common.sortBy", { column: label ? label.textContent : "" });
    });
  }

  /** The pager: "Page N of M", Previous and Next. */
  function showPager(page, pages) {
    const info = document.getElementById("page-info");
    info.dataset.page = String(page);
    info.dataset.pages = String(pages);
    info.textContent = t("reports.pageOf", { page: formatNumber(page), pages: formatNumber(pages) });
    document.getElementById("page-prev").disabled = page <= 1;
    document.getElementById("page-next").disabled = page >= pages;
  }

  /** The page size shown in the pager's list, added when it is not one listed. */
  function selectPageSize(size) {
    const select = document.getElementById("page-size");
    if (![...select.options].some((o) => o.value === String(size))) {
      select.appendChild(el("option", { text: formatNumber(size), attrs: { value: String(size) } }));
    }
    select.value = String(size);
  }

  /** Previous, Next and the page size move through `go(changes)`; `current()` is the state
      ({ page, size }), `pages()` its page count. */
  function wirePager(current, pages, go, defaultSize) {
    document.getElementById("page-prev").addEventListener("click", () => {
      if (current().page > 1) go({ page: current().page - 1 });
    });
    document.getElementById("page-next").addEventListener("click", () => {
      if (current().page < pages()) go({ page: current().page + 1 });
    });
    document.getElementById("page-size").addEventListener("change", (ev) => {
      go({ size: intIn(ev.target.value, 10, 200, defaultSize), page: 1 });
    });
  }

  /* ---- Page frame ------------------------------------------------------ */

  function markNavigation() {
    const here = window.location.pathname.replace(/\/+$/, "");
    document.querySelectorAll(".nav a[href]").forEach((a) => {
      if (new URL(a.href).pathname === here) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    });
  }

  /* The account's role: the pages show change controls to administrators only (the server
     refuses an auditor's changes whatever a page shows). Unknown until the session answers,
     and then no controls show. */
  let role = "";
  function canChange() { return role === "administrator"; }

  /** Controls inside `.admin-edit` blocks are disabled for an account that may not change. */
  function lockForRole(root) {
    if (canChange()) return;
    (root || document).querySelectorAll(".admin-edit input, .admin-edit select, .admin-edit textarea, .admin-edit button")
      .forEach((control) => { control.disabled = true; });
  }

  /** Fills in the signed-in administrator's name and role; resolves when done (or failed). */
  function loadSession() {
    const slot = document.getElementById("admin-name");
    if (!slot) return Promise.resolve();
    return api.get("/console/api/session").then((data) => {
      const name = text(data.name);
      role = text(data.role);
      document.body.dataset.role = role;
      slot.textContent = name;
      slot.title = t("nav.signedInAs", { name }) + (role ? " (" + t("role." + role) + ")" : "");
      lockForRole(document);
    }, showError);
  }

  /** Marks the page as rendered for tests; `renders` counts every re-render. */
  function markReady() {
    const body = document.body;
    body.dataset.renders = String((parseInt(body.dataset.renders, 10) || 0) + 1);
    body.dataset.ready = "1";
  }

  translate(document);
  const signedIn = document.body.dataset.page !== "signin";
  const session = signedIn ? loadSession() : Promise.resolve();
  if (signedIn) markNavigation();

  window.Corvessa = Object.freeze({
    lang, t, tn, translate,
    num, text, list, obj,
    formatNumber, formatPercent, formatDateTime, formatDay, parseDay, formatVersion, formatMoney, formatMass, drillHref,
    el, datum, datumCell, cutDatumCell, linkDatum, numberCell, clear, cssVar, stackedBars,
    showMessage, showError, clearMessage, changes,
    intIn, pageCount, markSort, showPager, selectPageSize, wirePager,
    api, ApiError, openLive, session, markReady, canChange, lockForRole
  });
})();
