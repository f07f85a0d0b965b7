// Modules that the build makes (vite.config.ts).
declare module "virtual:language-failure-texts" {
  const texts: Record<string, string>;
  export default texts;
}
