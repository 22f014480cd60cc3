// Loads a page in headless chromium and prints what the page's `window.result` promise gives,
// as JSON. Requests off loopback are aborted, so the page can reach nothing else.
// Usage: node ws_page.js URL
const { chromium } = require('playwright-core');

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.KIV_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
  try {
    const page = await browser.newPage();
    await page.route('**/*', (route) => {
      const host = new URL(route.request().url()).hostname;
      if (host === '127.0.0.1' || host === 'localhost') return route.continue();
      return route.abort();
    });
    await page.goto(process.argv[2]);
    const result = await page.evaluate(() => window.result);
    console.log(JSON.stringify(result));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
