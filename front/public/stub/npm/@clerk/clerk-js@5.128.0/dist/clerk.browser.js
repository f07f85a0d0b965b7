// A local stand-in of the identity provider's browser script for the dev run and the tests.
// It keeps its session in localStorage; signing in asks for a name (window.__stubClerkName
// answers for tests) and sets the cookie "__stub_session" with it.
(function () {
  "use strict";
  var KEY = "meetwisp-stub-session";
  var listeners = [];
  var config = window.__stubClerk || {};
  function emit() {
    listeners.forEach(function (l) {
      l({ session: clerk.session, user: clerk.user });
    });
  }
  function setSession(name) {
    if (name) {
      localStorage.setItem(KEY, name);
      document.cookie = "__stub_session=" + encodeURIComponent(name) + "; path=/; SameSite=Strict";
      clerk.session = { id: "sess_stub" };
      clerk.user = { fullName: name };
    } else {
      localStorage.removeItem(KEY);
      document.cookie = "__stub_session=; path=/; Max-Age=0";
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
      if (name) {
        clerk.session = { id: "sess_stub" };
        clerk.user = { fullName: name };
      }
      return Promise.resolve();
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
      setTimeout(function () {
        setSession(name || null);
      }, 0);
    },
    signOut: function () {
      setSession(null);
      return Promise.resolve();
    },
  };
  window.Clerk = clerk;
})();
