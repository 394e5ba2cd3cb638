import { loadTexts } from "./i18n";

await Promise.all([loadTexts("en"), loadTexts("es")]);
