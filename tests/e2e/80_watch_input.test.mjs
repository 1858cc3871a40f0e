// Watch mode: the live stream of the peer's screen, and the remote pointer
// and keyboard, checked on the peer's headless desktop, which records every
// injected input batch with the cursor position after it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import {
  checkRequestsAndErrors, clipTool, env, expectNotice, peerControl, peerInputLog, peerCpuTicks, screenshot, useBrowser,
  waitFor,
} from './lib.mjs';

const session = useBrowser();
const [screenW, screenH] = env.peerScreen;
const STREAM = /\/ui\/peer\/stream\?/;

async function openWatch(options) {
  const page = await session.open(options);
  await page.locator('#tab-watch').click();
  await waitForFrames(page);
  // The whole stage on screen, so that the mouse reaches every corner.
  await page.locator('#watch-stage').scrollIntoViewIfNeeded();
  return page;
}

async function waitForFrames(page) {
  await page.waitForFunction(() => {
    const img = document.getElementById('watch-img');
    return /\/ui\/peer\/stream\?/.test(img.src) && img.naturalWidth > 0;
  });
}

/** Every body posted to /ui/input from now on, in order. */
function recordInput(page) {
  const bodies = [];
  page.on('request', (r) => { if (r.url().endsWith('/ui/input')) bodies.push(r.postDataJSON()); });
  return bodies;
}

/** The pixel of the peer's screen that a fraction of the picture lands on. */
function pixel(fraction, span) {
  return Math.round(fraction * (span - 1));
}

// The browser reports a motion-JPEG request as finished after its first
// part, so whether a stream is still open is read off the peer: the CPU it
// spends capturing and encoding while the page watches, and once it should
// have stopped.
async function peerCpuOver(ms) {
  const start = await peerCpuTicks();
  await new Promise((r) => setTimeout(r, ms));
  return (await peerCpuTicks()) - start;
}

/** The first input batch after `before` lines that holds a button press. */
async function clickBatch(before) {
  return waitFor('a click on the peer', () => peerInputLog().slice(before)
    .find((b) => b.records.some((r) => r.type === 'mouse' && [0x0002, 0x0008].includes(r.dwFlags & 0x000A))));
}

async function newInputBatch(before) {
  return waitFor('an input batch on the peer', () => peerInputLog()[before]);
}

/** New frames: the picture shows one and changes between two looks. */
async function pictureMoves(page) {
  const img = page.locator('#watch-img');
  if (!(await img.evaluate((e) => e.naturalWidth > 0))) return false;
  const before = await img.screenshot();
  await new Promise((r) => setTimeout(r, 500));
  return !before.equals(await img.screenshot());
}

async function cursorOpacity(page) {
  return page.locator('#watch-cursor').evaluate((e) => Number(getComputedStyle(e).opacity));
}

test('watch mode shows a moving stream, restarts it with new settings and closes it on leaving', async () => {
  const streams = [];
  const page = await session.open();
  page.on('request', (r) => { if (STREAM.test(r.url())) streams.push(r.url()); });
  await page.locator('#tab-watch').click();
  await waitForFrames(page);
  const first = new URL(streams.at(-1));
  assert.deepEqual([first.searchParams.get('fps'), first.searchParams.get('w'), first.searchParams.get('q')],
    ['24', '1280', '65']);
  assert.ok(first.searchParams.get('_t'), 'no cache-breaking _t');
  assert.equal(await page.locator('#watch-img').evaluate((e) => e.naturalWidth), screenW);

  // Frames keep arriving: the synthetic screen moves between two looks.
  const img = page.locator('#watch-img');
  const a = await img.screenshot();
  await page.waitForTimeout(600);
  const b = await img.screenshot();
  assert.notDeepEqual(a, b, 'the picture did not change');
  await screenshot(page, 'watch-streaming-1440x900');

  const cases = [
    ['#watch-quality', 'high', { fps: '24', w: '1920', q: '85' }],
    ['#watch-fps', '30', { fps: '30', w: '1920', q: '85' }],
    ['#watch-quality', 'low', { fps: '30', w: '960', q: '55' }],
  ];
  for (const [select, value, want] of cases) {
    const before = streams.at(-1);
    const [request] = await Promise.all([
      page.waitForRequest((r) => STREAM.test(r.url()) && r.url() !== before),
      page.locator(select).selectOption(value),
    ]);
    const u = new URL(request.url());
    assert.deepEqual({ fps: u.searchParams.get('fps'), w: u.searchParams.get('w'), q: u.searchParams.get('q') }, want);
    assert.equal(await img.getAttribute('src'), request.url().slice(new URL(request.url()).origin.length));
  }
  await waitForFrames(page);

  // Another tab closes the stream (the peer stops sending frames); coming
  // back opens a new one.
  await page.locator('#watch-quality').selectOption('high');
  await waitForFrames(page);
  const streaming = await peerCpuOver(1000);
  const last = streams.at(-1);
  await page.locator('#tab-files').click();
  assert.doesNotMatch(await img.getAttribute('src') || '', STREAM);
  // Past the preview card's first picture, well before its next one.
  await page.waitForTimeout(1000);
  const idle = await peerCpuOver(1000);
  assert.ok(streaming >= 4 && idle * 4 < streaming, `peer CPU ${streaming} ticks/s watching, ${idle} after`);
  const count = streams.length;
  await page.locator('#tab-watch').click();
  await waitForFrames(page);
  assert.equal(streams.length, count + 1);
  assert.notEqual(streams.at(-1), last);
});

test('with control off nothing is sent; a key button says to turn control on', async () => {
  const page = await openWatch();
  const bodies = recordInput(page);
  await page.locator('#watch-img').click();
  await page.locator('#watch-img').hover({ position: { x: 10, y: 10 } });
  await page.locator('#key-esc').click();
  await expectNotice(page, '请先开启临时键鼠控制', 'err');
  await page.waitForTimeout(300);
  assert.deepEqual(bodies, []);
});

test('clicks, wheel turns, key buttons and text reach the peer as input', async () => {
  const page = await openWatch();
  const bodies = recordInput(page);
  await page.locator('#watch-control').click();
  await expectNotice(page, '已开启临时键鼠控制', 'ok');
  const box = await page.locator('#watch-img').boundingBox();

  // Clicks land where they were made on the picture; the bottom-right
  // corner is the last pixel.
  const clicks = [
    [0.25, 0.5, 'left'],
    [0.75, 0.2, 'right'],
    [(box.width - 0.5) / box.width, (box.height - 0.5) / box.height, 'left'],
  ];
  for (const [fx, fy, button] of clicks) {
    const before = peerInputLog().length;
    bodies.length = 0;
    await page.mouse.click(box.x + fx * box.width, box.y + fy * box.height, { button });
    const batch = await clickBatch(before);
    await waitFor('the click request', () => bodies.some((x) => x.type === 'click'));
    const clicked = bodies.filter((x) => x.type === 'click');
    assert.equal(clicked.length, 1, JSON.stringify(bodies));
    const body = clicked[0];
    assert.equal(body.button, button);
    assert.ok(Math.abs(body.x - fx) < 0.01 && Math.abs(body.y - fy) < 0.01, JSON.stringify(body));
    assert.ok(Math.abs(batch.cursor.x - pixel(fx, screenW)) <= 2, `${JSON.stringify(batch.cursor)} for ${fx}`);
    assert.ok(Math.abs(batch.cursor.y - pixel(fy, screenH)) <= 2, `${JSON.stringify(batch.cursor)} for ${fy}`);
    assert.equal(batch.records.filter((r) => r.type === 'mouse').length, 3, JSON.stringify(batch.records));
  }
  // The right click opened no menu of the browser: the page stays usable.
  await page.keyboard.press('Escape');

  // A double click: two clicks, then the double one.
  bodies.length = 0;
  await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
  await waitFor('three click bodies', () => bodies.filter((x) => x.type === 'click').length >= 3);
  assert.deepEqual(bodies.filter((x) => x.type === 'click').map((x) => Boolean(x.double)), [false, false, true]);

  // Wheel: towards the user -120, away +120.
  for (const [dy, delta] of [[100, -120], [-100, 120]]) {
    bodies.length = 0;
    await page.mouse.move(box.x + box.width / 3, box.y + box.height / 3);
    await page.mouse.wheel(0, dy);
    await waitFor('a wheel body', () => bodies.some((x) => x.type === 'wheel'));
    assert.equal(bodies.find((x) => x.type === 'wheel').delta, delta);
  }
  // The wheel did not scroll the page.
  assert.deepEqual(await page.locator('#watch-img').boundingBox(), box);

  const keys = [
    ['#key-win', { type: 'key', key: 'win' }],
    ['#key-esc', { type: 'key', key: 'esc' }],
    ['#key-alttab', { type: 'combo', keys: ['alt', 'tab'] }],
    ['#key-ctrlc', { type: 'combo', keys: ['ctrl', 'c'] }],
    ['#key-ctrlv', { type: 'combo', keys: ['ctrl', 'v'] }],
    ['#key-ctrlaltdel', { type: 'combo', keys: ['ctrl', 'alt', 'del'] }],
  ];
  for (const [button, want] of keys) {
    bodies.length = 0;
    const before = peerInputLog().length;
    await page.locator(button).click();
    const batch = await newInputBatch(before);
    await waitFor('the key request', () => bodies.length > 0);
    assert.deepEqual(bodies, [want], button);
    assert.ok(batch.records.length >= 2 && batch.records.every((r) => r.type === 'keyboard'), button);
  }

  // Text with control on is typed on the peer: Enter sends it.
  bodies.length = 0;
  const before = peerInputLog().length;
  await page.locator('#watch-text').fill('  hi 你好  ');
  await page.locator('#watch-text').press('Enter');
  await expectNotice(page, '已输入到远端', 'ok');
  assert.deepEqual(bodies, [{ type: 'text', text: 'hi 你好' }]);
  const typed = await newInputBatch(before);
  // Every character goes down and up.
  assert.equal(typed.records.length, 2 * 'hi 你好'.length);
  assert.equal(await page.locator('#watch-text').inputValue(), '');
});

test('text with control off goes to the peer\'s clipboard', async () => {
  const page = await openWatch();
  const text = 'e2e-watch-' + Date.now();
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/ui/send-text')),
    (async () => {
      await page.locator('#watch-text').fill(text);
      await page.locator('#watch-send-text').click();
    })(),
  ]);
  assert.deepEqual(request.postDataJSON(), { text });
  await expectNotice(page, '已发送到远端剪贴板', 'ok');
  await waitFor('the peer has the text', () => JSON.parse(clipTool(env.peerRoot, 'get')).text === text);
});

test('a burst of pointer moves sends one at a time and ends at the last position', async () => {
  const page = await openWatch();
  await page.locator('#watch-control').click();
  const box = await page.locator('#watch-img').boundingBox();
  // A slow link: every input request takes 60 ms longer.
  await page.route('**/ui/input', async (route) => {
    await new Promise((r) => setTimeout(r, 60));
    await route.continue();
  });
  const isMove = (r) => r.url().endsWith('/ui/input') && r.postDataJSON()?.type === 'move';
  let inFlight = 0;
  let most = 0;
  const moves = [];
  page.on('request', (r) => {
    if (!isMove(r)) return;
    inFlight += 1;
    most = Math.max(most, inFlight);
    moves.push(r.postDataJSON());
  });
  const settle = (r) => { if (isMove(r)) inFlight -= 1; };
  page.on('requestfinished', settle);
  page.on('requestfailed', settle);

  const steps = 40;
  let last;
  for (let i = 1; i <= steps; i++) {
    last = [0.1 + 0.8 * (i / steps), 0.8 - 0.6 * (i / steps)];
    await page.mouse.move(box.x + last[0] * box.width, box.y + last[1] * box.height);
  }
  // The browser draws its own cursor with its tip on the pointer.
  await waitFor('the local cursor shown', async () => (await cursorOpacity(page)) > 0.9);
  const arrow = await page.locator('#watch-cursor').boundingBox();
  const tip = [box.x + last[0] * box.width - 2, box.y + last[1] * box.height - 2];
  assert.ok(Math.abs(arrow.x - tip[0]) <= 1 && Math.abs(arrow.y - tip[1]) <= 1, JSON.stringify({ arrow, tip }));
  // Wait until the last move has gone out and settled.
  await waitFor('the moves settled', () => inFlight === 0 && moves.length > 0
    && Math.abs(moves.at(-1).x - last[0]) < 0.01 && Math.abs(moves.at(-1).y - last[1]) < 0.01);
  await page.waitForTimeout(300);
  assert.equal(inFlight, 0);
  assert.equal(most, 1, 'more than one move in flight');
  assert.ok(moves.length >= 2, `${moves.length} moves sent`);
  assert.ok(moves.length < steps, `${moves.length} moves for ${steps} pointer events: none was dropped`);
  await page.unroute('**/ui/input');

  const cursor = await waitFor('the peer cursor at the last position', () => {
    const c = peerInputLog().at(-1)?.cursor;
    return c && Math.abs(c.x - pixel(last[0], screenW)) <= 2 && Math.abs(c.y - pixel(last[1], screenH)) <= 2 && c;
  }, 5000);
  assert.ok(cursor);

  // The local cursor hides when the pointer leaves the stage.
  await page.mouse.move(2, 2);
  await waitFor('the local cursor hidden', async () => (await cursorOpacity(page)) === 0);
});

test('截屏保存 saves the peer\'s screen locally and puts it on the clipboard', async () => {
  const page = await openWatch();
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/ui/peer/screenshot')),
    page.locator('#watch-screenshot').click(),
  ]);
  assert.deepEqual(response.request().postDataJSON(), { w: 0, q: 88, to_clipboard: true });
  const reply = await response.json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  await expectNotice(page, reply.clip ? '已截屏并复制到剪贴板' : '已截屏保存', 'ok');
  assert.ok(fs.statSync(reply.path).size > 0, reply.path);
  if (reply.clip) assert.ok(JSON.parse(clipTool(env.localRoot, 'get')).dib_bytes > 0, 'no picture on the clipboard');
});

test('a stream whose device stops and comes back restarts by itself', async () => {
  const watching = await openWatch();
  const retried = watching.waitForRequest(STREAM, { timeout: 20000 });
  await peerControl('POST', '/peer/stop');
  // The picture does not stay on its last frame, and the page keeps asking
  // for a stream while the device is away.
  await watching.waitForFunction(() => {
    const e = document.getElementById('watch-img');
    return e.complete && e.naturalWidth === 0;
  });
  await retried;
  // A watch tab opened meanwhile finds the device offline.
  const waiting = await session.open();
  await waiting.locator('#tab-watch').click();
  await waiting.locator('#panel-watch').getByText('设备离线，无法观看画面').waitFor();

  await peerControl('POST', '/peer/start');
  const answered = Date.now();
  // Both show new frames without a click: the first through its retries,
  // the other once its device list, read every 10 s, sees the device back.
  for (const [page, within] of [[watching, 10000], [waiting, 15000]]) {
    await waitFor('a moving picture again', () => pictureMoves(page), within);
    const took = Date.now() - answered;
    assert.ok(took < within, `frames again ${took} ms after the peer answered`);
  }
  assert.equal(await waiting.locator('#watch-msg').isVisible(), false);
});

checkRequestsAndErrors(session);
