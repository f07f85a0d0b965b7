// Language of the hosted sign-in widget on the sign-in page.
window.meetwispClerkLocale = "ru";
