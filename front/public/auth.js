// The sign-in provider's browser calls that the UI bundle uses. The provider's script
// (loaded async in the head) defines window.Clerk; these wait for it.
(function () {
  "use strict";
  // A script that has not defined window.Clerk by then is taken as one that cannot load: the
  // calls fail, and the UI shows the signed-out state instead of waiting for good.
  var PROVIDER_WAIT_MS = 10000;
  var loading;
  function provider() {
    if (window.Clerk) return Promise.resolve(window.Clerk);
    return new Promise(function (resolve, reject) {
      var timer = setInterval(function () {
        if (window.Clerk) {
          clearInterval(timer);
          clearTimeout(limit);
          resolve(window.Clerk);
        }
      }, 25);
      var limit = setTimeout(function () {
        clearInterval(timer);
        reject(new Error("the sign-in provider's script did not load"));
      }, PROVIDER_WAIT_MS);
    });
  }
  function ready() {
    loading = loading || provider().then(function (clerk) {
      return clerk.load();
    });
    return loading;
  }
  window.meetwispAuth = {
    ready: ready,
    hasSession: function () {
      return !!(window.Clerk && window.Clerk.session);
    },
    // With no session there is nothing more to wait for than the provider itself.
    noSession: function () {
      return ready();
    },
    // Opens the hosted sign-in and settles once a session exists or the sign-in is closed. A
    // session the server refused (its token expired or went) first asks for a fresh token, which
    // renews the cookie; one that gives none is ended and the sign-in opened. A call for the token
    // that fails (a network blip) keeps the session and rejects with that failure.
    signIn: function () {
      return ready()
        .then(function () {
          var clerk = window.Clerk;
          if (!clerk.session) return false;
          return Promise.resolve()
            .then(function () {
              return clerk.session.getToken({ skipCache: true });
            })
            .then(function (token) {
              if (token) return true;
              return Promise.resolve(clerk.signOut()).then(function () {
                return false;
              });
            });
        })
        .then(function (signedIn) {
          if (signedIn) return;
          var clerk = window.Clerk;
          return new Promise(function (resolve) {
            // The first change after opening ends the sign-in, whether it made a session or not.
            var stop = clerk.addListener(function () {
              if (typeof stop === "function") stop();
              resolve();
            });
            clerk.openSignIn({});
          });
        });
    },
    signOut: function () {
      return ready().then(function () {
        return window.Clerk.signOut();
      });
    },
    // The hosted sign-in form inside `el`; a finished sign-in goes on to `redirect`.
    mountSignIn: function (el, redirect) {
      return ready().then(function () {
        window.Clerk.mountSignIn(el, { forceRedirectUrl: redirect, signUpForceRedirectUrl: redirect });
      });
    },
  };
})();
