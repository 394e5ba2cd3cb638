// One language's interface texts, gathered at build time (see vite.config.ts).
declare module "virtual:parlova-texts/*" {
  const texts: Record<string, string>;
  export default texts;
}
