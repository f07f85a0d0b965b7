// The sign-in state of the htmx pages: the Alpine store "auth" and the header's sign-in widget
// (the component "auth"). The provider's script, loaded async in the head, defines window.Clerk.
(function () {
  "use strict";
  // A script that has not defined window.Clerk by then is taken as one that cannot load: the
  // widget shows the signed-out state instead of waiting for good.
  var PROVIDER_WAIT_MS = 10000;
  var loading;
  var signingIn = false;
  function provider() {
    if (!loading) {
      loading = new Promise(function (resolve, reject) {
        if (window.Clerk) return resolve(window.Clerk);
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
      }).then(function (clerk) {
        return Promise.resolve(clerk.load()).then(function () {
          return clerk;
        });
      });
    }
    return loading;
  }
  function failed(error) {
    console.error(error.message);
  }
  function freshToken(clerk) {
    return Promise.resolve().then(function () {
      return clerk.session.getToken({ skipCache: true });
    });
  }
  function report(el, clerk) {
    // A provider that is ready at once reports before htmx has gone over the page on
    // DOMContentLoaded: the widget must listen for the event before it is sent.
    if (window.htmx) window.htmx.process(el);
    el.dispatchEvent(new CustomEvent("update-auth", { detail: { isSignedIn: !!clerk.session } }));
  }
  document.addEventListener("alpine:init", function () {
    window.Alpine.store("auth", { isSignedIn: false });
    window.Alpine.data("auth", function () {
      return {
        init: function () {
          var el = this.$el;
          provider().then(
            function (clerk) {
              report(el, clerk);
              clerk.addListener(function () {
                report(el, clerk);
              });
            },
            function (error) {
              failed(error);
              report(el, { session: null });
            },
          );
        },
        // With a session the server refused (its token expired or went), a fresh token renews the
        // cookie before the page reports signed in; a session that gives none is ended and the
        // sign-in opened. A call for the token that fails (a network blip) keeps the session: the
        // page hears "sign-in-failed" and says to try again.
        signIn: function (root) {
          var el = root || this.$el;
          // One sign-in at a time: a second ask while the provider is still being reached or a
          // token asked for would open a second prompt.
          if (signingIn) return;
          signingIn = true;
          provider()
            .then(function (clerk) {
              if (!clerk.session) return clerk.openSignIn({});
              return freshToken(clerk).then(
                function (token) {
                  if (token) return report(el, clerk);
                  return Promise.resolve(clerk.signOut()).then(function () {
                    clerk.openSignIn({});
                  });
                },
                function (error) {
                  console.warn(String(error));
                  window.dispatchEvent(new CustomEvent("sign-in-failed"));
                },
              );
            })
            .catch(failed)
            .then(function () {
              signingIn = false;
            });
        },
        // The buttons of the sign-in status fragment.
        onClickSignIn: function (root) {
          this.signIn(root);
        },
        onClickSignOut: function () {
          provider().then(function (clerk) {
            return clerk.signOut();
          }, failed);
        },
      };
    });
  });
})();
