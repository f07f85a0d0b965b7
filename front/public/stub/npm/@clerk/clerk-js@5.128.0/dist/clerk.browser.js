// A local stand-in of the identity provider's browser script for the dev run and the tests.
// It keeps its session in localStorage; signing in asks for a name (window.__stubClerkName
// answers for tests; the mounted sign-in form has a field for it) and sets the cookie
// "__stub_session" with it.
//
// As the provider finds its own service through the publishable key ("pk_test_" + base64 of
// "host$"), this script finds the stand-in's session service (tools/standin, /clerk) there: with
// a key that names one, e.g. the dev run's "pk_test_" + base64("127.0.0.1:54600/clerk$"), each
// sign-in and each page load with a session fetches a token signed with the dev key and sets it as
// the "__session" cookie, which the server's sign-in check accepts; so does each getToken of the
// session, which throws when the stand-in cannot be reached and gives none when it refuses. A
// sign-in while the stand-in cannot be reached keeps the session in the browser only. With any
// other key the session lives in the browser only and getToken gives the cookie there is.
(function () {
  "use strict";
  var KEY = "meetwisp-stub-session";
  var listeners = [];
  var config = window.__stubClerk || {};
  var script = document.currentScript;
  var sessionService = (function () {
    var key = (script && script.getAttribute("data-clerk-publishable-key")) || "";
    var m = /^pk_(?:test|live)_(.+)$/.exec(key);
    if (!m) return null;
    var host;
    try {
      host = atob(m[1]);
    } catch (e) {
      return null;
    }
    return /^(127\.0\.0\.1|localhost)(:\d+)?(\/[\w.\/-]*)?\$$/.test(host) ? "http://" + host.slice(0, -1) : null;
  })();
  function emit() {
    listeners.forEach(function (l) {
      l({ session: clerk.session, user: clerk.user });
    });
  }
  // A signed token for the name from the stand-in, set as the "__session" cookie. As with the
  // provider, a refusal gives none and a call that fails (no answer, or a 5xx) throws.
  function askToken(name) {
    return fetch(sessionService + "/session", { method: "POST", headers: { "Content-Type": "text/plain" }, body: name })
      .then(function (r) {
        if (r.status >= 500) throw new Error("the session service answered " + r.status);
        return r.ok ? r.json() : null;
      })
      .then(function (answer) {
        if (!answer || !answer.jwt) return null;
        document.cookie = "__session=" + answer.jwt + "; path=/; SameSite=Lax";
        return answer.jwt;
      });
  }
  // The same for the sign-in and the page load: none when the stand-in cannot be reached, which
  // leaves the session in the browser only.
  function issueToken(name) {
    if (!sessionService) return Promise.resolve(null);
    return askToken(name).catch(function () {
      return null;
    });
  }
  function cookieToken() {
    var m = /(?:^|;\s*)__session=([^;]*)/.exec(document.cookie);
    return m && m[1] ? m[1] : null;
  }
  // Each call asks the stand-in afresh, as with skipCache; without one, the cookie there is, if any.
  function session(name) {
    return {
      id: "sess_stub",
      getToken: function () {
        return sessionService ? askToken(name) : Promise.resolve(cookieToken());
      },
    };
  }
  function setSession(name) {
    if (name) {
      localStorage.setItem(KEY, name);
      document.cookie = "__stub_session=" + encodeURIComponent(name) + "; path=/; SameSite=Strict";
      clerk.session = session(name);
      clerk.user = { fullName: name };
    } else {
      localStorage.removeItem(KEY);
      document.cookie = "__stub_session=; path=/; Max-Age=0";
      document.cookie = "__session=; path=/; Max-Age=0";
      clerk.session = null;
      clerk.user = null;
    }
    emit();
  }
  var clerk = {
    session: null,
    user: null,
    load: function () {
      // Tests can hold the provider back to look at the page before the sign-in state is known.
      if (config.hold) return new Promise(function () {});
      var name = localStorage.getItem(KEY);
      if (!name) return Promise.resolve();
      clerk.session = session(name);
      clerk.user = { fullName: name };
      return issueToken(name);
    },
    addListener: function (l) {
      listeners.push(l);
      return function () {
        listeners = listeners.filter(function (x) {
          return x !== l;
        });
      };
    },
    openSignIn: function () {
      var name = window.__stubClerkName || window.prompt("Name to sign in with (stand-in provider)");
      (name ? issueToken(name) : Promise.resolve()).then(function () {
        setSession(name || null);
      });
    },
    signOut: function () {
      setSession(null);
      return Promise.resolve();
    },
    // The sign-in form: a name field and a button. A finished sign-in goes on to the redirect
    // address of the props (the current page for "redirectUrl"); a signed-in visitor goes there
    // at once.
    mountSignIn: function (el, props) {
      var to = props && (props.forceRedirectUrl || props.redirectUrl);
      if (clerk.session && to) return location.assign(String(to));
      var form = document.createElement("form");
      form.setAttribute("data-stub-sign-in", "");
      var input = document.createElement("input");
      input.name = "name";
      input.required = true;
      input.placeholder = "Name";
      var button = document.createElement("button");
      button.type = "submit";
      button.textContent = "Sign in";
      form.append(input, button);
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        var name = input.value.trim();
        if (!name) return;
        issueToken(name).then(function () {
          setSession(name);
          if (to) location.assign(String(to));
        });
      });
      el.replaceChildren(form);
    },
  };
  window.Clerk = clerk;
})();
