// The few messages a page says when its own language's messages could not be loaded: they come
// with the shell, in every language (see vite.config.ts).
import { FluentBundle, FluentResource } from "@fluent/bundle";
import texts from "virtual:language-failure-texts";

const bundles = new Map<string, FluentBundle>();

export function failureText(code: string, key: string): string {
  let bundle = bundles.get(code);
  if (!bundle) {
    bundle = new FluentBundle(code);
    bundle.addResource(new FluentResource(texts[code] ?? texts.en ?? ""));
    bundles.set(code, bundle);
  }
  const message = bundle.getMessage(key);
  return message?.value ? bundle.formatPattern(message.value) : key;
}
