// The folder assistant in the browser: a recording saved with live text gets a project
// suggested by the model, and a request in plain words reorganises the projects. The model
// is a loopback Ollama stand-in; live text comes from the Deepgram double.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Ollama } from "ollama";
import { openMainPage, toastShown } from "./support/browser.mjs";
import { invokeFromTest } from "./support/core.mjs";
import { screenshot, writeLegacyRecordings, writeSettings } from "./support/fixtures.mjs";
import { startFolderModel } from "./support/folderModel.mjs";
import { startSpeechDouble } from "./support/speechDoubles.mjs";
import { useSession } from "./support/session.mjs";

const DEEPGRAM_KEY = "dg-key-assistant";

/** @type {import("./support/session.mjs").Core} */
let core;
/** @type {import("./support/session.mjs").Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof startFolderModel>>} */
let model;
/** @type {string} */
let clientsId;

useSession(async (session) => {
  model = session.keep(await startFolderModel());
  const deepgram = session.keep(await startSpeechDouble({ kind: "deepgram", secret: DEEPGRAM_KEY }));
  core = await session.startCore({
    prepare: async (home) => {
      await writeLegacyRecordings(home, [
        { title: "Acme kickoff call", days: 3, transcription: "Kickoff with Acme." },
        { title: "Dentist reminder", days: 2, transcription: "Call the dentist." },
      ]);
      await writeSettings(home, {
        aiCoach: { enabled: true, provider: "ollama", providerExplicit: true, providers: { ollama: { url: model.base, model: "qwen2.5:3b" } } },
        transcription: { provider: "own", apiKey: DEEPGRAM_KEY },
        meetingSummary: { enabledPromptOnStop: false },
      });
    },
    env: deepgram.coreEnv,
  });
  const clients = /** @type {{ id: string }} */ (await invokeFromTest(core, "folder_create", { name: "Clients", parentId: null, color: null, knowledgeProjectId: null }));
  clientsId = clients.id;
  browser = await session.launchBrowser({ micFile: await session.toneFile(30) });
});

test("the folder model speaks Ollama's wire as the official client reads it", async () => {
  const client = new Ollama({ host: model.base });
  const stream = await client.chat({ model: "qwen2.5:3b", messages: [{ role: "user", content: "hi" }], stream: true });
  let text = "";
  let done = false;
  for await (const part of stream) {
    text += part.message.content;
    done ||= part.done;
  }
  assert.equal(text, "Hello from the folder model.");
  assert.ok(done);
});

test("a new recording gets a suggested project, created and filed on accepting it", async () => {
  const { page, problems } = await openMainPage(browser, core);
  const dock = page.getByRole("contentinfo", { name: "Recording controls" });
  await dock.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("heading", { name: "Recording in progress" }).waitFor();
  const transcript = page.getByRole("region", { name: "Live transcript" });
  await transcript.getByText("let us review the budget", { exact: true }).waitFor({ timeout: 60_000 });
  await dock.getByRole("button", { name: "Finish and save" }).click();

  const banner = page.getByRole("status", { name: "Suggested project" });
  await banner.getByText("New: Clients/Budget").waitFor({ timeout: 30_000 });
  await screenshot(page, "assistant-suggestion");
  const asked = model.seen.find((r) => r.system.startsWith("You file call recordings"));
  assert.ok(asked, "the model was asked for a folder");
  assert.match(asked.user, /^Folders: \[\{"id":"[^"]+","parentId":null,"path":"Clients"\}\]\n\nTitle: /);
  assert.match(asked.user, /Transcript \(excerpt\): Hello everyone, thanks for joining\./);

  await banner.getByRole("button", { name: "Create and move" }).click();
  await toastShown(page, "Moved to Clients/Budget");
  await banner.waitFor({ state: "detached" });

  const folders = /** @type {Array<{ id: string, name: string, parentId: string | null }>} */ (await invokeFromTest(core, "folder_list"));
  const budget = folders.find((f) => f.name === "Budget");
  assert.ok(budget, "the project was created");
  assert.equal(budget.parentId, clientsId);
  const [newest] = /** @type {Array<{ folderId: string | null }>} */ (await invokeFromTest(core, "load_recordings"));
  assert.equal(newest.folderId, budget.id);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the assistant reorganises the projects on a request in plain words", async () => {
  const { page, problems } = await openMainPage(browser, core);
  const opener = page.getByRole("button", { name: "Organize with the assistant" });
  await opener.click();
  const dialog = page.getByRole("dialog", { name: "Organize with the assistant" });
  const field = dialog.getByRole("textbox", { name: "Tell the assistant how to organize your recordings" });
  await field.waitFor();
  assert.ok(await field.evaluate((el) => el === document.activeElement), "the field has the focus");

  // A blank request runs nothing.
  await field.fill("   ");
  assert.ok(await dialog.getByRole("button", { name: "Organize" }).isDisabled());
  await field.press("Control+Enter");

  await field.fill("Put the Acme calls in a project called Acme");
  await field.press("Control+Enter");
  await dialog.getByRole("status").getByText("Moved 1 Acme recording into the new project Acme.").waitFor({ timeout: 30_000 });
  assert.equal(await field.inputValue(), "");
  await screenshot(page, "assistant-organise");

  // The project tree and the list were reloaded with the change.
  await dialog.getByRole("button", { name: "Close" }).last().click();
  await dialog.waitFor({ state: "detached" });
  assert.ok(await opener.evaluate((el) => el === document.activeElement), "the focus went back to the button");
  await page.getByRole("list", { name: "Projects" }).getByText("Acme", { exact: true }).waitFor();

  const turns = model.seen.filter((r) => r.system.startsWith("You organise"));
  assert.equal(turns.length, 3);
  assert.match(turns[0].user, /\n\nUser request: Put the Acme calls in a project called Acme$/);
  const folders = /** @type {Array<{ id: string, name: string }>} */ (await invokeFromTest(core, "folder_list"));
  const acme = folders.find((f) => f.name === "Acme");
  assert.ok(acme);
  const recordings = /** @type {Array<{ title: string, folderId: string | null }>} */ (await invokeFromTest(core, "load_recordings"));
  assert.equal(recordings.find((r) => r.title === "Acme kickoff call")?.folderId, acme.id);
  assert.equal(recordings.find((r) => r.title === "Dentist reminder")?.folderId ?? null, null);
  assert.deepEqual(problems, []);
  await page.close();
});

test("with the Zazaduzud off the button leads to its settings", async () => {
  const config = /** @type {Record<string, any>} */ (await invokeFromTest(core, "get_config"));
  await invokeFromTest(core, "save_config", { config: { ...config, aiCoach: { ...config.aiCoach, enabled: false } } });
  const { page, problems } = await openMainPage(browser, core);
  const opener = page.getByRole("button", { name: "Organize with the assistant" });
  assert.equal(await opener.getAttribute("title"), "Turn on the Zazaduzud in Settings to organize with the assistant.");
  await opener.click();
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  assert.equal(await page.getByRole("dialog", { name: "Organize with the assistant" }).count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
