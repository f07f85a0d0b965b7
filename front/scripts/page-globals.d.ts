// What the plain page scripts find on window: the sign-in provider's script and the htmx
// pages' libraries define these, and the bundle reads what /auth.js defines.
interface Window {
  Clerk?: any;
  Alpine: any;
  htmx?: any;
  meetwispAuth?: unknown;
}
