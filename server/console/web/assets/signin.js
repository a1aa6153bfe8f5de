/* Sign-in page: the form posts without script; this only explains why the server sent us back. */
(function () {
  "use strict";
  const C = window.Corvessa;
  const box = document.getElementById("signin-message");
  const params = new URLSearchParams(window.location.search);
  const MAX_WAIT = 86400; // a retry hint beyond a day is not believable: show the plain message

  function show(message, kind) {
    box.textContent = message;
    box.dataset.kind = kind;
    box.hidden = false;
  }

  /** Counts the wait down once a second, then says the form may be used again. */
  function countdown(seconds) {
    const end = Date.now() + seconds * 1000;
    const tick = () => {
      const left = Math.ceil((end - Date.now()) / 1000);
      if (left <= 0) { show(C.t("signin.error.throttledNow"), "info"); return; }
      show(C.tn("signin.error.throttled", left, { seconds: C.formatNumber(left) }), "error");
      setTimeout(tick, Math.min(1000, end - Date.now() - (left - 1) * 1000));
    };
    tick();
  }

  const error = params.get("error");
  if (error === "credentials") show(C.t("signin.error.credentials"), "error");
  else if (error === "expired") show(C.t("signin.error.expired"), "error");
  else if (error === "throttled") {
    const retry = /^\d{1,6}$/.test(params.get("retry") || "") ? parseInt(params.get("retry"), 10) : NaN;
    if (retry > 0 && retry <= MAX_WAIT) countdown(retry);
    else show(C.t("signin.error.throttledPlain"), "error");
  } else if (error !== null) show(C.t("signin.error.other"), "error");
  else if (params.get("signedout") === "1") show(C.t("signin.signedout"), "info");

  const name = document.getElementById("signin-name");
  (name.value ? document.getElementById("signin-password") : name).focus();
  document.body.dataset.ready = "1";
})();
