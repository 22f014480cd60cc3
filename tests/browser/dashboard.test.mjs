// The dashboard in a real browser: a daemon from the kiv binary on a scratch configuration,
// headless chromium that may reach nothing but loopback, and real workers behind the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync, readFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const KIV = process.env.KIV_BIN;
const FIXTURES = process.env.KIV_TEST_FIXTURES;
const HTTP_CHILD = process.env.KIV_HTTP_CHILD;
const PASSWORD = 'pw-browser-1';
let port, webPort, probe, browser, context, page, dir;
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

// The daemon's root configuration, with `instances` children of "sleeper".
function writeConf(instances) {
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
    instances ${instances};
}
worker {
    name web;
    exec ${HTTP_CHILD};
    params ${path.join(dir, 'web.rec')};
    path ${dir};
    user root;
    server "http://127.0.0.1:${webPort}";
    dashboard {
        module { id 1; type counter; name Conns; source conn; }
    }
}
worker {
    name "chatty logs";
    exec /bin/sh;
    params ${path.join(dir, 'chatty.sh')};
    path ${dir};
    user root;
}
`);
}

before(async () => {
  assert.ok(KIV && HTTP_CHILD, 'KIV_BIN and KIV_HTTP_CHILD are set');
  dir = mkdtempSync(path.join(os.tmpdir(), 'kiv-browser-'));
  port = await freePort();
  probe = net.createServer((c) => c.destroy()).listen(0, '127.0.0.1');
  await new Promise((r) => probe.once('listening', r));
  webPort = await freePort();
  // Prints its 700 numbered lines 50 at a time (fewer than a page's log queue holds): each
  // batch once the test creates the file "go-N" for it.
  writeFileSync(path.join(dir, 'chatty.sh'), `#!/bin/sh
i=1
b=1
while [ $b -le 14 ]; do
  while [ ! -e ${dir}/go-$b ]; do sleep 0.1; done
  end=$((b * 50))
  while [ $i -le $end ]; do echo "line $i"; i=$((i+1)); done
  b=$((b+1))
done
exec sleep 1000
`);
  writeConf(2);
  const up = kiv('list');
  assert.equal(up.status, 0, up.out);
  for (const w of ['feeder', 'sleeper', 'web', 'chatty logs']) {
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

// The instance rows of a worker as the page draws them.
function instanceRows(name) {
  return page.evaluate((n) => {
    const w = window.KIV.workers.find((x) => x.name === n);
    return w ? w.instances.filter((i) => i.row.isConnected).map((i) => ({
      status: i.row.children[1].textContent, cpu: i.row.children[4].textContent, ram: i.row.children[5].textContent,
    })) : [];
  }, name);
}
async function showPage(name) {
  await page.locator('#menu-btn').click();
  await page.locator(`#menu [data-page=${name}]`).click();
}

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
  // Its instance rows stay, shown as stopped with nothing used.
  await eventually(async () => {
    const rows = await instanceRows('sleeper');
    return rows.length === 2 && rows.every((r) => r.status === 'Stopped' && r.cpu === '0.0%' && r.ram === '0 Mb');
  }, 'sleeper instance rows stopped');
  await row.locator('button[data-cmd=start]').click();
  await eventually(async () => (await row.locator('td').nth(1).textContent()) === 'Running', 'sleeper running again');
});

test('scaling a worker from 2 to 3 instances rebuilds its rows', async () => {
  writeConf(3);
  const r = kiv('reload', 'sleeper');
  assert.equal(r.status, 0, r.out);
  await eventually(async () => {
    const rows = await instanceRows('sleeper');
    return rows.length === 3 && rows.every((x) => x.status === 'Running');
  }, 'three running sleeper rows');
  assert.equal(await page.locator('tr.wrow', { hasText: 'sleeper' }).locator('td').nth(1).textContent(), 'Running');
});

test('a worker loaded while the page is open shows up with its tabs and layout, and goes again', async () => {
  const conf = path.join(dir, 'late.conf');
  writeFileSync(conf, `worker {
    name late;
    exec /bin/sleep;
    params 1000;
    path ${dir};
    user root;
    dashboard {
        name "Late board";
        module { id 1; type text; name Later; }
    }
}
`);
  const r = kiv('load', conf);
  assert.equal(r.status, 0, r.out);
  await page.waitForSelector('tr.wrow[data-worker=late]');
  assert.equal(await page.locator('#log-tabs .tab', { hasText: 'late' }).count(), 1);
  await eventually(async () => (await page.locator('#dash-tabs .tab', { hasText: 'Late board' }).count()) === 1, 'its layout');
  const stop = kiv('stop', 'late');
  assert.equal(stop.status, 0, stop.out);
  const rm = kiv('remove', 'late');
  assert.equal(rm.status, 0, rm.out);
  await page.waitForSelector('tr.wrow[data-worker=late]', { state: 'detached' });
  assert.equal(await page.locator('#log-tabs .tab', { hasText: 'late' }).count(), 0);
  assert.equal(await page.locator('#dash-tabs .tab', { hasText: 'Late board' }).count(), 0);
});

test('a log line that looks like markup stays text', async () => {
  await showPage('logs');
  await page.locator('#log-tabs .tab', { hasText: 'feeder' }).click();
  await eventually(async () => (await page.locator('#log-panel .ll').count()) > 0, 'log lines');
  const text = await page.locator('#log-panel .ll .tx').first().textContent();
  assert.ok(text.includes('<img src=x onerror="window.__pwned=1">'), text);
  assert.equal(await page.locator('#log-panel img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('a log tab keeps its newest 500 lines and downloads under a safe name', async () => {
  await page.locator('#log-tabs .tab', { hasText: 'chatty logs' }).click();
  const tab = () => page.evaluate(() => {
    const e = window.LOGS.workers[window.LOGS.activeWorker];
    return { kept: e.lines.length, first: e.lines[0] && e.lines[0].text, last: e.lines.length && e.lines[e.lines.length - 1].text };
  });
  // Each batch goes out once the page shows the one before it.
  for (let b = 1; b <= 14; b++) {
    writeFileSync(path.join(dir, `go-${b}`), '');
    await eventually(async () => (await tab()).last === `line ${b * 50}`, `line ${b * 50}`, 60000);
  }
  const t = await tab();
  assert.equal(t.kept, 500);
  assert.notEqual(t.first, 'line 1');
  assert.equal(await page.locator('#log-panel .ll').count(), 500);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('#log-download').click()]);
  assert.match(dl.suggestedFilename(), /^chatty-logs_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$/);
  const body = readFileSync(await dl.path(), 'utf8').trimEnd().split('\n');
  assert.equal(body.length, 500);
  assert.match(body[499], /^\[\d{4}-\d\d-\d\dT[\d:.]+Z\] \[INFO#1\] line 700$/);
});

test('a page opened later shows replayed log lines at the time they were written', async () => {
  // The child notes the time it writes its line; the page opens well after that.
  writeFileSync(path.join(dir, 'stamp.sh'), `t=$(date +%s%3N)
echo "stamped at $t"
echo $t > ${dir}/stamp.t
exec sleep 1000
`);
  const conf = path.join(dir, 'stamp.conf');
  writeFileSync(conf, `worker {
    name stamp;
    exec /bin/sh;
    params ${path.join(dir, 'stamp.sh')};
    path ${dir};
    user root;
}
`);
  const r = kiv('load', conf);
  assert.equal(r.status, 0, r.out);
  let written = 0;
  await eventually(async () => (written = Number(readFileSync(path.join(dir, 'stamp.t'), 'utf8'))) > 0, 'the stamped line');
  await eventually(async () => Date.now() > written + 3000, 'three seconds on', 10000);
  const later = await context.newPage();
  try {
    await later.goto(base() + '/');
    let shown;
    await eventually(async () => {
      shown = await later.evaluate(() => {
        const e = Object.values(window.LOGS.workers).find((w) => w.name === 'stamp');
        const l = e && e.lines.find((x) => x.text.startsWith('stamped at '));
        return l ? { at: l.at.getTime(), text: l.text } : null;
      });
      return shown;
    }, 'the replayed line');
    assert.equal(shown.text, 'stamped at ' + written);
    assert.ok(Math.abs(shown.at - written) < 1500, `shown at ${new Date(shown.at).toISOString()}, written at ${new Date(written).toISOString()}`);
  } finally {
    await later.close();
  }
  assert.equal(kiv('stop', 'stamp').status, 0);
  assert.equal(kiv('remove', 'stamp').status, 0);
});

test('each module type is fed by the child', async () => {
  await showPage('dashboard');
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

test('a counter fed by "conn" adds the open connections every second', async () => {
  await page.locator('#dash-tabs .tab', { hasText: 'web' }).click();
  const count = async () => Number(await page.locator('.mod', { hasText: 'Conns' }).locator('.counter').textContent());
  assert.equal(await count(), 0);
  // A request the child answers only after 20 s holds one connection open meanwhile.
  const sock = net.connect(webPort, '127.0.0.1');
  sock.on('error', () => {});
  sock.write('GET /delay/20000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
  try {
    await eventually(async () => (await count()) >= 3, 'three connection-seconds');
  } finally {
    sock.destroy();
  }
});

test('the server page shows the loopback probe', async () => {
  await showPage('server');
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

test('a session that ends while the page is open closes the socket with 1008 and shows the overlay', async () => {
  await page.evaluate(() => window.KIV.ws.addEventListener('close', (e) => { window.__closeCode = e.code; }));
  // Logging out elsewhere in the same browser ends the page's session.
  const out = await context.request.get(base() + '/logout', { maxRedirects: 0 });
  assert.equal(out.status(), 302);
  await page.waitForSelector('#overlay', { state: 'visible', timeout: 30000 });
  assert.equal(await page.evaluate(() => window.__closeCode), 1008);
  assert.equal(await page.textContent('#overlay h2'), 'Session Ended');
  await page.locator('#overlay button').click();
  await page.waitForSelector('input[name=password]');
  await page.fill('input[name=password]', PASSWORD);
  await page.click('button[type=submit]');
  await page.waitForSelector('#wbody tr.wrow');
  assert.equal(await page.locator('#overlay').isVisible(), false);
});

test('stopping the dashboard shows the overlay', async () => {
  const r = kiv('gui', 'stop');
  assert.equal(r.status, 0, r.out);
  await page.waitForSelector('#overlay', { state: 'visible', timeout: 30000 });
  assert.equal(await page.textContent('#overlay h2'), 'Session Ended');
  assert.deepEqual(problems, []);
});
