// Cold loads of a page in Debian's Chromium, timed by the browser itself.
// Run by bench/page_bench.py, which starts the servers.
//
// Usage: node bench/page_bench.mjs N label=URL [label=URL ...]
// Loads each URL N times, taking turns between them so that load from
// elsewhere on the machine hits all alike; every load in a fresh browser
// context (empty cache, new connections). Prints one JSON object: per label
// the list of samples, each with first-contentful-paint and the navigation
// timing's responseEnd, domContentLoadedEventEnd and loadEventEnd, in ms
// from the start of the navigation.
import { createRequire } from 'node:module';

// playwright-core is installed for the browser tests.
const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [count, ...targets] = process.argv.slice(2);
const runs = Number(count);
if (!(runs > 0) || targets.length === 0) {
  console.error('usage: page_bench.mjs N label=URL [label=URL ...]');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});
const samples = {};
try {
  for (let i = 0; i < runs; i++) {
    for (const target of targets) {
      const [label, url] = target.split(/=(.*)/s);
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
      // The console's cookie, as the owner's browser holds it after "/?key=".
      if (label === 'console' && process.env.WENDARO_CONSOLE_KEY)
        await context.addCookies([{ name: 'velkaro_console', value: process.env.WENDARO_CONSOLE_KEY, url }]);
      const page = await context.newPage();
      await page.goto(url, { waitUntil: 'load', timeout: 30000 });
      // The paint entry is queued a frame after the paint itself.
      const timing = await page.evaluate(() => new Promise((resolve) => {
        const read = () => {
          const paint = performance.getEntriesByName('first-contentful-paint')[0];
          if (!paint) return requestAnimationFrame(read);
          const nav = performance.getEntriesByType('navigation')[0];
          return resolve({
            fcp: paint.startTime,
            response_end: nav.responseEnd,
            dom_content_loaded: nav.domContentLoadedEventEnd,
            load: nav.loadEventEnd,
          });
        };
        read();
      }));
      (samples[label] ||= []).push(timing);
      await context.close();
    }
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(samples));
