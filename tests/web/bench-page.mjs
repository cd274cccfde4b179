// The page's figures: for a three-minute song and a long WAV of about
// 494 MB (both 44.1 kHz stereo, prepared for 22050 Hz), the time from the
// file chosen to the result shown, the longest the page's main thread was
// busy at once, and the peak memory of the tab (the resident memory of the
// browser's page processes, its workers included, sampled every 100 ms);
// klangor-prep natively on the song; the time from a new choice during a
// long job to the new file's result; and how much a visitor downloads.
// Prints them; judges nothing.
//
// Usage: node bench-page.mjs PAGE_DIR KLANGOR_PREP WORK_DIR [long|nolong]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { launchBrowser, startServer } from './harness.mjs';

const [pageDir, prepProgram, workDir, withLong = 'long'] = process.argv.slice(2);
const RATE = '22050';

fs.mkdirSync(workDir, { recursive: true });
// Music as sox makes it: a plucked chord progression with a noisy beat.
function song(file, seconds) {
  if (!fs.existsSync(file)) {
    execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', file, 'synth', String(seconds),
      'pluck', 'C3', 'pluck', 'E3', 'pluck', 'G3', 'pinknoise', 'tremolo', '2', '60', 'gain', '-12']);
  }
  return file;
}
const songFile = song(path.join(workDir, 'song.wav'), 180);
const shortFile = song(path.join(workDir, 'short.wav'), 7);

const nativeStart = process.hrtime.bigint();
execFileSync(prepProgram, [RATE, songFile, path.join(workDir, 'song.raw')]);
const nativeSeconds = Number(process.hrtime.bigint() - nativeStart) / 1e9;

// Resident memory of the browser's page processes (renderers), in bytes.
function pageProcessBytes(browserPid) {
  let total = 0;
  const children = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch (e) {
      return [];
    }
  };
  const walk = (pid) => {
    for (const child of children(pid)) {
      try {
        const cmd = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8');
        if (cmd.includes('--type=renderer')) {
          const rss = fs.readFileSync(`/proc/${child}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
          if (rss) total += Number(rss[1]) * 1024;
        }
      } catch (e) {
        // gone meanwhile
      }
      walk(child);
    }
  };
  walk(browserPid);
  return total;
}

async function openPage(server, profile) {
  // No limit on how long the page may keep the browser from answering: the
  // figure is how long it does.
  const browser = await launchBrowser(profile, { protocolTimeout: 0 });
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelector('button.rate.chosen') !== null, { timeout: 60000 });
  await page.click(`button.rate[data-rate="${RATE}"]`);
  await page.waitForFunction((rate) => document.querySelector('button.rate.chosen').dataset.rate === rate, {}, RATE);
  // The main thread's longest task: the browser's own long-task entries,
  // and a timer that should run every 10 ms.
  await page.evaluate(() => {
    window.benchLongest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.benchLongest = Math.max(window.benchLongest, e.duration);
    }).observe({ type: 'longtask' });
    let last = performance.now();
    setInterval(() => {
      const now = performance.now();
      window.benchLongest = Math.max(window.benchLongest, now - last);
      last = now;
    }, 10);
  });
  return { browser, page };
}

// Chooses `file` and waits for the result or a message.
async function prepare(page, browser, file) {
  const pid = browser.process().pid;
  let peak = pageProcessBytes(pid);
  const sampler = setInterval(() => {
    peak = Math.max(peak, pageProcessBytes(pid));
  }, 100);
  await page.evaluate(() => {
    window.benchLongest = 0;
  });
  const chooser = await page.$('#file');
  const started = Date.now();
  await chooser.uploadFile(file);
  await page.waitForFunction(() => !document.getElementById('result').hidden ||
    !document.getElementById('message').hidden, { timeout: 1800000, polling: 50 });
  const seconds = (Date.now() - started) / 1000;
  const message = await page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
  await new Promise((r) => setTimeout(r, 2000));
  clearInterval(sampler);
  const longest = await page.evaluate(() => window.benchLongest);
  const after = pageProcessBytes(pid);
  return { seconds, longest, peak, after, message };
}

const gb = (n) => `${(n / 1e9).toFixed(2)} GB`;
const server = await startServer(pageDir);
const files = [['3-minute song', songFile]];
if (withLong === 'long') {
  // About 494 MB: 2800 s of 44.1 kHz stereo, the song over and over.
  const long = path.join(workDir, 'long.wav');
  if (!fs.existsSync(long)) execFileSync('sox', [...Array(16).fill(songFile), long, 'trim', '0', '2800']);
  files.push(['494 MB WAV', long]);
}
for (const [what, file] of files) {
  const { browser, page } = await openPage(server, path.join(workDir, `profile-${what.replace(/\W/g, '')}`));
  const r = await prepare(page, browser, file);
  console.log(`${what} (${(fs.statSync(file).size / 1e6).toFixed(0)} MB) at ${RATE} Hz: ready in ` +
    `${r.seconds.toFixed(1)} s, longest main-thread task ${(r.longest / 1000).toFixed(2)} s, tab peak ` +
    `${gb(r.peak)}, ${gb(r.after)} held after${r.message ? `; message: ${r.message}` : ''}`);
  await browser.close();
}
console.log(`klangor-prep natively on the song: ${nativeSeconds.toFixed(2)} s`);

// A new choice during a long job: the song, and at 40 % of it a 7-second
// file.
{
  const { browser, page } = await openPage(server, path.join(workDir, 'profile-cancel'));
  const chooser = await page.$('#file');
  await chooser.uploadFile(songFile);
  await page.waitForFunction(() => document.getElementById('progress').value >= 0.4, { timeout: 600000, polling: 20 });
  const started = Date.now();
  await chooser.uploadFile(shortFile);
  await page.waitForFunction(() => !document.getElementById('result').hidden &&
    document.getElementById('file-name').textContent.startsWith('short.wav'), { timeout: 600000, polling: 20 });
  console.log(`a 7-second file chosen at 40 % of the song: its result in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  await browser.close();
}
server.close();

const pageFiles = fs.readdirSync(pageDir).filter((f) => fs.statSync(path.join(pageDir, f)).isFile());
let raw = 0;
let gzip = 0;
let brotli = 0;
for (const f of pageFiles) {
  const data = fs.readFileSync(path.join(pageDir, f));
  raw += data.length;
  gzip += zlib.gzipSync(data, { level: 9 }).length;
  brotli += zlib.brotliCompressSync(data).length;
}
const kb = (n) => `${(n / 1024).toFixed(0)} KiB`;
console.log(`download: ${pageFiles.length} files, ${kb(raw)}; ${kb(gzip)} with gzip -9, ${kb(brotli)} with brotli`);
