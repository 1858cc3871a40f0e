// Shared set-up of the browser tests: the processes under test are started by
// run_e2e.py, which hands their addresses and folders over in the environment.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { chromium } from 'playwright-core';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: start these tests through tests/e2e/run_e2e.py`);
  return value;
}

export const env = {
  consoleURL: need('WENDARO_CONSOLE_URL'),
  consoleKey: need('WENDARO_CONSOLE_KEY'),
  localRoot: need('WENDARO_E2E_LOCAL_ROOT'),
  peerRoot: need('WENDARO_E2E_PEER_ROOT'),
  peerId: need('WENDARO_E2E_PEER_ID'),
  peerControl: need('WENDARO_E2E_PEER_CONTROL'),
  peerName: need('WENDARO_E2E_PEER_NAME'),
  peerAddr: need('WENDARO_E2E_PEER_ADDR'),
  peerScreen: need('WENDARO_E2E_PEER_SCREEN').split('x').map(Number),
  hubURL: need('WENDARO_E2E_HUB_URL'),
  hubInvite: need('WENDARO_E2E_HUB_INVITE'),
  clipTool: need('WENDARO_E2E_CLIP_TOOL'),
  artifacts: need('WENDARO_E2E_ARTIFACTS'),
};
export const consoleOrigin = new URL(env.consoleURL).origin;

// Debian's Chromium on a machine without a network: without these flags it
// keeps trying to reach update and sync services and stalls.
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run',
];

// Colours of the notices by kind, as the browser reports them.
export const NOTICE_COLOURS = { ok: 'rgb(21, 128, 61)', err: 'rgb(185, 28, 28)', plain: 'rgb(17, 24, 39)' };

/**
 * One browser per test file. open() gives a fresh page (own context, so no
 * state survives) on the console, booted. Every request of every page is
 * recorded, and so is every uncaught script error; the file's last test
 * checks both.
 */
export function useBrowser() {
  const session = { browser: null, requests: [], pageErrors: [] };
  // Launched by the first open(), which a file's own before() hook may call.
  let launching = null;
  const launch = async () => {
    launching ||= chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
    session.browser = await launching;
    return session.browser;
  };
  after(async () => {
    await session.browser?.close();
  });
  // With clock set, the page's timers run on a clock the test controls
  // (page.clock); it starts out flowing like real time.
  // withKey false opens the console as somebody who has no key would;
  // booted false returns without waiting for the first status.
  session.open = async ({
    width = 1440, height = 900, hash = '', permissions = [], clock = false, withKey = true, booted = true,
  } = {}) => {
    const browser = await launch();
    const context = await browser.newContext({
      viewport: { width, height }, locale: 'zh-CN', acceptDownloads: true, permissions,
    });
    context.on('request', (r) => session.requests.push(r.url()));
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    page.on('pageerror', (e) => session.pageErrors.push(e.message));
    // A script, style or picture the console's policy blocks counts as an error.
    page.on('console', (m) => {
      if (m.text().includes('Content Security Policy')) session.pageErrors.push(m.text());
    });
    if (clock) await page.clock.install();
    // As the tray does: the key sets the console's cookie, then "/" (the
    // fragment survives the redirect).
    if (!withKey) {
      await page.goto(env.consoleURL + '/' + hash);
      return page;
    }
    await page.goto(env.consoleURL + '/?key=' + env.consoleKey + hash);
    if (booted) await waitBooted(page);
    return page;
  };
  session.closeAll = async () => {
    for (const context of (await launch()).contexts()) await context.close();
  };
  return session;
}

/** The last test of every file: no request left the console, no script error. */
export function checkRequestsAndErrors(session) {
  test('every request went to the console and the script raised no error', async () => {
    await session.closeAll();
    assert.ok(session.requests.length > 0, 'no requests recorded');
    // data: and blob: addresses are made by the page itself and never reach the network.
    const foreign = session.requests.filter((url) => {
      const u = new URL(url);
      return u.protocol !== 'data:' && u.protocol !== 'blob:' && u.origin !== consoleOrigin;
    });
    assert.deepEqual(foreign, []);
    assert.deepEqual(session.pageErrors, []);
  });
}

/** Boot is done once the first status reply has set the connection pill. */
export async function waitBooted(page) {
  await page.waitForFunction(() => {
    const text = document.getElementById('conn-text')?.textContent;
    return text === '在线' || text === '离线' || text === '未连接';
  });
}

/** The notice with exactly this text (the newest when there are several). */
export function notice(page, text) {
  return page.locator('#toasts > *').filter({ hasText: new RegExp('^' + escapeRegExp(text) + '$') }).last();
}

/**
 * Stops the page's clock a moment from now; page.clock.runFor moves it on.
 * The moment can pass before the pause arrives on a busy machine, when the
 * clock refuses to go back: it is tried again a little further ahead.
 */
export async function pauseClock(page) {
  for (let ahead = 100; ; ahead *= 2) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      return;
    } catch (err) {
      if (ahead >= 1600 || !/fast-forward to the past/.test(String(err))) throw err;
    }
  }
}

/** Waits for the notice and checks its colour by kind ("ok", "err" or "plain"). */
export async function expectNotice(page, text, kind) {
  const box = notice(page, text);
  await box.waitFor({ state: 'visible' });
  if (kind) assert.equal(await box.evaluate((e) => getComputedStyle(e).backgroundColor), NOTICE_COLOURS[kind], text);
  return box;
}

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** A console call made by the test itself, to check what the page did. */
export async function consoleJSON(urlPath, body) {
  const headers = { 'X-Console-Key': env.consoleKey };
  const init = body === undefined ? { headers } : {
    method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  };
  const resp = await fetch(env.consoleURL + urlPath, { ...init, signal: AbortSignal.timeout(20000) });
  return resp.json();
}

export async function waitFor(what, probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('never happened: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Saves a screenshot into the artefact folder and prints where. */
export async function screenshot(page, name) {
  const file = path.join(env.artifacts, name + '.png');
  await page.screenshot({ path: file });
  console.log('screenshot: ' + file);
  return file;
}

/** Runs clip_tool against the headless desktop under a home. */
export function clipTool(root, ...args) {
  return execFileSync(env.clipTool, args, {
    env: { ...process.env, WENDARO_HEADLESS_DIR: path.join(root, 'desktop') }, encoding: 'utf8', timeout: 10000,
  });
}

/** The input batches the peer's headless desktop has recorded so far. */
export function peerInputLog() {
  const file = path.join(env.peerRoot, 'desktop', 'input.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

/**
 * Agent B through run_e2e.py's control port: "GET /peer" (its process id),
 * "POST /peer/stop", "POST /peer/start" (same ports and config; answers once
 * it is ready).
 */
export async function peerControl(method, urlPath) {
  const resp = await fetch(env.peerControl + urlPath, { method, signal: AbortSignal.timeout(30000) });
  const reply = await resp.json();
  if (!resp.ok) throw new Error(`${method} ${urlPath}: ${reply.error}`);
  return reply;
}

/** CPU time the peer process has used so far, in clock ticks. */
export async function peerCpuTicks() {
  // A restart gives the peer a new process id.
  const { pid } = await peerControl('GET', '/peer');
  // The fields after the parenthesised command name; utime and stime are
  // the 14th and 15th of the whole line.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

export function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

export function randomFile(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, crypto.randomBytes(size));
  return file;
}
