// The page's figures: how fast it prepares a three-minute song at 22050 Hz
// against klangor-prep on the same file, whether the page stays responsive
// meanwhile (the longest the main thread was busy at once), and how much a
// visitor downloads. Prints them; judges nothing.
//
// Usage: node bench-page.mjs PAGE_DIR KLANGOR_PREP WORK_DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { launchBrowser, startServer } from './harness.mjs';

const [pageDir, prepProgram, workDir] = process.argv.slice(2);
const RATE = '22050';
const SECONDS = 180;

fs.mkdirSync(workDir, { recursive: true });
const song = path.join(workDir, 'song.wav');
// Three minutes of 44.1 kHz stereo music: a plucked chord progression with
// a noisy beat, as sox makes it.
execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', song, 'synth', String(SECONDS),
  'pluck', 'C3', 'pluck', 'E3', 'pluck', 'G3', 'pinknoise', 'tremolo', '2', '60', 'gain', '-12']);

const nativeStart = process.hrtime.bigint();
execFileSync(prepProgram, [RATE, song, path.join(workDir, 'song.raw')]);
const nativeSeconds = Number(process.hrtime.bigint() - nativeStart) / 1e9;

const server = await startServer(pageDir);
const browser = await launchBrowser(path.join(workDir, 'profile'));
const page = await browser.newPage();
await page.goto(server.url);
await page.waitForFunction(() => document.querySelector('button.rate.chosen') !== null);
await page.click(`button.rate[data-rate="${RATE}"]`);
await page.waitForFunction((rate) => document.querySelector('button.rate.chosen').dataset.rate === rate, {}, RATE);
// The main thread's longest pause: a timer that should run every 10 ms.
await page.evaluate(() => {
  window.benchLongestPause = 0;
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    window.benchLongestPause = Math.max(window.benchLongestPause, now - last);
    last = now;
  }, 10);
});
const bytes = fs.statSync(song).size;
// Chosen with the file chooser: the browser hands the page the file itself.
const chooser = await page.$('#file');
const started = Date.now();
await chooser.uploadFile(song);
await page.waitForFunction(() => document.getElementById('stage').textContent === 'Rendering the PC speaker',
  { timeout: 600000, polling: 5 });
const prepared = Date.now();
await page.waitForFunction(() => !document.getElementById('result').hidden, { timeout: 600000, polling: 5 });
const done = Date.now();
const pause = await page.evaluate(() => window.benchLongestPause);
await browser.close();
server.close();

const same = fs.readFileSync(path.join(workDir, 'song.raw')).length;
const pageSeconds = (prepared - started) / 1000;
const files = fs.readdirSync(pageDir).filter((f) => /\.(html|css|js|wasm)$/.test(f));
let raw = 0;
let gzip = 0;
let brotli = 0;
for (const f of files) {
  const data = fs.readFileSync(path.join(pageDir, f));
  raw += data.length;
  gzip += zlib.gzipSync(data, { level: 9 }).length;
  brotli += zlib.brotliCompressSync(data).length;
}
const kb = (n) => `${(n / 1024).toFixed(0)} KiB`;
console.log(`song: ${SECONDS} s of 44.1 kHz stereo WAV (${kb(bytes)}), prepared for ${RATE} Hz (${same} samples)`);
console.log(`klangor-prep natively: ${nativeSeconds.toFixed(2)} s, ${(SECONDS / nativeSeconds).toFixed(0)} x real time`);
console.log(`page, file chosen to preparation done: ${pageSeconds.toFixed(2)} s, ` +
  `${(SECONDS / pageSeconds).toFixed(0)} x real time`);
console.log(`page, with the PC speaker's sound rendered and shown: ${((done - started) / 1000).toFixed(2)} s`);
console.log(`page's main thread: longest pause ${pause.toFixed(0)} ms while it worked`);
console.log(`download: ${files.length} files, ${kb(raw)}; ${kb(gzip)} with gzip -9, ${kb(brotli)} with brotli`);
