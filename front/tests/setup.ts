// Every language's messages, as the prerender has them.
import { beforeAll } from "vitest";
import { loadEveryLanguage } from "../src/i18n/every_language";

beforeAll(loadEveryLanguage);
