// The dashboard in a real browser: a daemon from the kiv binary on a scratch configuration,
// headless chromium that may reach nothing but loopback, and real workers behind the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const KIV = process.env.KIV_BIN;
const FIXTURES = process.env.KIV_TEST_FIXTURES;
const PASSWORD = 'pw-browser-1';
let port, probe, browser, context, page, dir;
const problems = [];

function kiv(...args) {
  const r = spawnSync(KIV, args, { encoding: 'utf8', timeout: 30000 });
  return { status: r.status, out: (r.stdout || '') + (r.stderr || '') };
}
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
async function eventually(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try { if (await fn()) return; } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what + (last ? ': ' + last.message : ''));
}

before(async () => {
  assert.ok(KIV, 'KIV_BIN is set');
  dir = mkdtempSync(path.join(os.tmpdir(), 'kiv-browser-'));
  port = await freePort();
  probe = net.createServer((c) => c.destroy()).listen(0, '127.0.0.1');
  await new Promise((r) => probe.once('listening', r));
  const modules = [
    ['led', 'Lamp'], ['counter', 'Hits'], ['text', 'Note'], ['graph', 'Bars'], ['gauge', 'Load'], ['heatmap', 'Heat'],
  ].map(([type, name], i) => `        module { id ${i + 1}; type ${type}; name ${name}; x ${(i % 3) + 1}; y ${Math.floor(i / 3) + 1}; ${type === 'gauge' ? 'max 100; unit "%";' : ''} }`).join('\n');
  mkdirSync('/etc/kiv', { recursive: true });
  writeFileSync('/etc/kiv/kiv.conf', `daemon {
    gui_port ${port};
    gui_password "${PASSWORD}";
    gui_probe_targets "loop=127.0.0.1:${probe.address().port}";
}
worker {
    name feeder;
    exec ${process.execPath};
    params ${path.join(FIXTURES, 'children', 'dash_child.js')};
    path ${dir};
    user root;
    dashboard {
        name "Feeder board";
        cols 3;
        rows 2;
${modules}
    }
}
worker {
    name "sleeper";
    exec /bin/sleep;
    params 1000;
    path ${dir};
    user root;
    instances 2;
}
`);
  const up = kiv('list');
  assert.equal(up.status, 0, up.out);
  for (const w of ['feeder', 'sleeper']) {
    const r = kiv('start', w);
    assert.equal(r.status, 0, r.out);
  }
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-default-apps', '--disable-sync', '--disable-features=Translate,MediaRouter'],
  });
  context = await browser.newContext();
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === '127.0.0.1' || u.hostname === 'localhost') return route.continue();
    problems.push('request left loopback: ' + u.href);
    return route.abort();
  });
  page = await context.newPage();
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error('CSP violation: ' + e.violatedDirective));
  });
  // The one error a browser reports by itself here is the wrong password's 401.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().includes('status of 401')) problems.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('dialog', (d) => d.accept());
});

after(async () => {
  if (browser) await browser.close();
  kiv('exit', 'daemon');
  if (probe) probe.close();
  rmSync('/etc/kiv/kiv.conf', { force: true });
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const base = () => `http://127.0.0.1:${port}`;

test('login refuses a wrong password and lets the right one in', async () => {
  await eventually(async () => (await fetch(base() + '/')).status === 200, 'the dashboard');
  await page.goto(base() + '/');
  assert.equal(await page.title(), 'KIV — Login');
  await page.fill('input[name=password]', 'nope');
  await page.click('button[type=submit]');
  assert.equal(await page.textContent('.err'), 'Incorrect password');
  await page.fill('input[name=password]', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('#wbody tr.wrow');
  assert.equal(await page.title(), 'Kivrunner');
  assert.ok((await page.textContent('#h-ver')).includes('2.12.0'));
});

test('worker rows show real workers and their buttons act on them', async () => {
  const row = page.locator('tr.wrow', { hasText: 'sleeper' });
  await eventually(async () => (await row.locator('td').nth(1).textContent()) === 'Running', 'sleeper running');
  assert.equal(await page.locator('tr.irow').count() >= 3, true);
  await row.locator('button[data-cmd=stop]').click();
  await eventually(async () => (await row.locator('td').nth(1).textContent()) === 'Stopped', 'sleeper stopped');
  assert.match(kiv('list').out, /sleeper/);
  await row.locator('button[data-cmd=start]').click();
  await eventually(async () => (await row.locator('td').nth(1).textContent()) === 'Running', 'sleeper running again');
});

test('a log line that looks like markup stays text', async () => {
  await page.locator('#menu-btn').click();
  await page.locator('#menu [data-page=logs]').click();
  await page.locator('#log-tabs .tab', { hasText: 'feeder' }).click();
  await eventually(async () => (await page.locator('#log-panel .ll').count()) > 0, 'log lines');
  const text = await page.locator('#log-panel .ll .tx').first().textContent();
  assert.ok(text.includes('<img src=x onerror="window.__pwned=1">'), text);
  assert.equal(await page.locator('#log-panel img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('each module type is fed by the child', async () => {
  await page.locator('#menu-btn').click();
  await page.locator('#menu [data-page=dashboard]').click();
  await page.locator('#dash-tabs .tab', { hasText: 'Feeder board' }).click();
  const mod = (name) => page.locator('.mod', { hasText: name });
  await eventually(async () => (await mod('Note').textContent()).includes('hello'), 'text module');
  await eventually(async () => Number((await mod('Hits').locator('.counter').textContent())) >= 10, 'counter adds up');
  const led = await mod('Lamp').locator('.led').evaluate((e) => getComputedStyle(e).backgroundColor);
  assert.equal(led, 'rgb(255, 0, 0)');
  assert.equal(await mod('Load').locator('.gauge').getAttribute('data-value'), '100');
  assert.ok((await mod('Load').locator('text').first().textContent()).startsWith('100'));
  await eventually(async () => (await mod('Bars').locator('.graph i').evaluateAll((l) => l.filter((i) => parseFloat(i.style.height) > 0).length)) > 0, 'graph bars');
  await eventually(async () => (await mod('Heat').locator('.hm i').evaluateAll((l) => l.filter((i) => i.style.background.includes('0, 255, 0')).length)) > 0, 'heatmap cells');
});

test('the server page shows the loopback probe', async () => {
  await page.locator('#menu-btn').click();
  await page.locator('#menu [data-page=server]').click();
  await eventually(async () => (await page.locator('#si-lat .latrow').count()) === 1, 'probe row');
  const row = await page.locator('#si-lat .latrow').textContent();
  assert.ok(row.includes('loop') && row.includes('127.0.0.1') && row.includes(' ms'), row);
  await eventually(async () => (await page.textContent('#si-ws-ms')).endsWith(' ms'), 'websocket rtt');
});

test('the menu closes by itself a second after opening', async () => {
  await page.mouse.move(900, 600);
  await page.locator('#menu-btn').click();
  assert.equal(await page.locator('#menu').isVisible(), true);
  await page.mouse.move(900, 600);
  await eventually(async () => !(await page.locator('#menu').isVisible()), 'menu closed', 5000);
});

test('stopping the dashboard shows the overlay', async () => {
  const r = kiv('gui', 'stop');
  assert.equal(r.status, 0, r.out);
  await page.waitForSelector('#overlay', { state: 'visible', timeout: 30000 });
  assert.equal(await page.textContent('#overlay h2'), 'Session Ended');
  assert.deepEqual(problems, []);
});
