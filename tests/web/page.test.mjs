// The web page in Debian's Chromium, headless, from a local server this test
// starts: a dropped WAV gives klangor-prep's bytes under an 8.3 name, the
// speaker's sound plays and matches klangor-sim --wav, an existing sample
// file is heard as it is, and every bad input gets its message while the
// page stays usable. Also takes the screenshot docs/web.md shows.
//
// Environment: KLANGOR_PAGE_DIR (the built page), KLANGOR_PREP and
// KLANGOR_SIM (the host programs), KLANGOR_WEB_OUT (a folder for files).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { dropFile, launchBrowser, startServer } from './harness.mjs';

const pageDir = process.env.KLANGOR_PAGE_DIR;
const prepProgram = process.env.KLANGOR_PREP;
const simProgram = process.env.KLANGOR_SIM;
const outDir = process.env.KLANGOR_WEB_OUT;
const here = path.dirname(new URL(import.meta.url).pathname);

// ---- Fixtures -------------------------------------------------------------------

// A 16-bit PCM WAV file (interleaved frames).
function wavBytes(rate, channels, frames) {
  const data = Buffer.alloc(frames.length * 2);
  frames.forEach((v, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v))), 2 * i));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// A spoken sentence as a recording would come: 44.1 kHz stereo.
function makeVoice(file) {
  const spoken = path.join(work, 'spoken.wav');
  execFileSync('espeak-ng', ['-w', spoken, 'The PC speaker can talk, if you prepare the sound with care.']);
  execFileSync('sox', [spoken, '-r', '44100', '-c', '2', '-b', '16', file]);
}

// ---- The page in the browser ----------------------------------------------------------

let server;
let browser;
let page;
let work;
const downloads = () => path.join(work, 'downloads');

before(async () => {
  work = fs.mkdtempSync(path.join(outDir, 'run-'));
  fs.mkdirSync(downloads());
  server = await startServer(pageDir);
  browser = await launchBrowser(path.join(work, 'profile'));
  page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  page.on('pageerror', (error) => console.error('page error:', error.message));
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads() });
  await page.goto(server.url);
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function drop(name, bytes) {
  return dropFile(page, name, bytes);
}

async function setRate(text) {
  await page.$eval('#rate', (field, value) => {
    field.value = value;
    field.dispatchEvent(new Event('input'));
  }, text);
}

// Waits until the page shows the result it titles so.
async function waitForResult(title) {
  await page.waitForFunction((text) => !document.getElementById('result').hidden &&
    document.getElementById('file-name').textContent === text && document.getElementById('status').hidden,
  { timeout: 60000 }, title);
}

async function waitForMessage() {
  await page.waitForFunction(() => !document.getElementById('message').hidden &&
    document.getElementById('status').hidden, { timeout: 30000 });
  return page.$eval('#message', (m) => m.textContent);
}

async function clickAndDownload(selector, name) {
  const file = path.join(downloads(), name);
  fs.rmSync(file, { force: true });
  await page.click(selector);
  for (let i = 0; i < 300 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(file), `${name} was not downloaded`);
  return fs.readFileSync(file);
}

async function levelWhilePlaying() {
  await page.waitForFunction(() => document.getElementById('level').value > 0, { timeout: 15000 });
  return page.$eval('#level', (m) => m.value);
}

// ---- The tests ------------------------------------------------------------------

test('a dropped WAV gives klangor-prep\'s bytes, an 8.3 name and the DOS command', async () => {
  const wav = path.join(work, 'voice.wav');
  makeVoice(wav);
  for (const rate of ['11025', '22050']) {
    const expected = path.join(work, `voice-${rate}.raw`);
    execFileSync(prepProgram, [rate, wav, expected]);

    await page.click(`button.rate[data-rate="${rate}"]`);
    await drop('voice.wav', fs.readFileSync(wav));
    await waitForResult(`voice.wav, prepared for ${rate} Hz`);
    const name = `VOICE${rate.slice(0, 2)}K.RAW`;
    assert.equal(await page.$eval('#dos-command', (c) => c.textContent), `KLANGOR ${rate} ${name}`);
    const got = await clickAndDownload('#download', name);
    assert.ok(got.equals(fs.readFileSync(expected)), `the page's ${name} differs from klangor-prep's`);

    const check = execFileSync(prepProgram, ['--check', rate, expected]).toString().trim();
    const saturation = check.slice(check.indexOf(': ') + 2);
    const figures = await page.$eval('#figures', (t) => t.textContent);
    assert.ok(figures.includes(`${name}: ${saturation}`), `figures lack "${saturation}":\n${figures}`);
  }
});

test('the preview plays, switches to the original at the same position, and is klangor-sim\'s sound', async () => {
  await page.click('#hear-speaker');
  await page.click('#play');
  assert.ok(await levelWhilePlaying() > 0);
  await new Promise((r) => setTimeout(r, 300));
  const before = await page.$eval('#position', (p) => Number(p.value));
  await page.click('#hear-original');
  const after = await page.$eval('#position', (p) => Number(p.value));
  assert.equal(await page.$eval('#hear-original', (b) => b.getAttribute('aria-pressed')), 'true');
  assert.ok(after >= before, `the position went back from ${before} to ${after}`);
  assert.ok(await levelWhilePlaying() > 0);
  await page.click('#play');

  const expected = path.join(work, 'voice-22050.raw');
  const simWav = path.join(work, 'sim.wav');
  execFileSync(simProgram, ['--fast', '--wav', simWav, '22050', expected]);
  const pageWav = await clickAndDownload('#save-speaker', 'voice-22050-pc-speaker.wav');
  fs.writeFileSync(path.join(work, 'page.wav'), pageWav);
  const compared = spawnSync('/usr/bin/python3', [path.join(here, 'compare_speaker.py'), path.join(work, 'page.wav'),
    simWav], { encoding: 'utf8' });
  console.log(compared.stdout.trim());
  assert.equal(compared.status, 0, `the speaker's sound differs from klangor-sim's: ${compared.stdout}${compared.stderr}`);
});

test('the screenshot', async () => {
  await page.click('#hear-speaker');
  await page.screenshot({ path: path.join(outDir, 'web-page.png'), fullPage: true });
});

test('a file only the browser decodes takes the same way', async () => {
  const ogg = path.join(work, 'voice.ogg');
  execFileSync('sox', [path.join(work, 'voice.wav'), ogg]);
  const expected = path.join(work, 'voice-ogg.raw');
  execFileSync(prepProgram, ['22050', ogg, expected]);
  await drop('voice.ogg', fs.readFileSync(ogg));
  await waitForResult('voice.ogg, prepared for 22050 Hz');
  const figures = await page.$eval('#figures', (t) => t.textContent);
  assert.match(figures, /as the browser decoded it/);
  assert.match(figures, / 0 of \d+ samples \(0\.0 %\) saturate/);
  // The browser decodes at its own rate, so the bytes are not klangor-prep's
  // (which reads Ogg itself), but the length is.
  const samples = Number(figures.match(/(\d+) samples \(/)[1]);
  assert.ok(Math.abs(samples - fs.statSync(expected).size) <= 2, `${samples} samples`);
});

test('an existing sample file is heard as it is at its rate', async () => {
  await page.click('button.rate[data-rate="11025"]');
  const sample = path.join(work, 'VOICE11K.RAW');
  fs.copyFileSync(path.join(work, 'voice-11025.raw'), sample);
  const chooser = await page.$('#file');
  await chooser.uploadFile(sample);
  await waitForResult('VOICE11K.RAW, taken as it is');
  const figures = await page.$eval('#figures', (t) => t.textContent);
  const check = execFileSync(prepProgram, ['--check', '11025', sample]).toString().trim();
  assert.ok(figures.includes(`VOICE11K.RAW: ${check.slice(check.indexOf(': ') + 2)}`), figures);
  assert.equal(await page.$eval('#dos-command', (c) => c.textContent), 'KLANGOR 11025 VOICE11K.RAW');
  await page.click('#play');
  assert.ok(await levelWhilePlaying() > 0);
  await page.click('#play');
});

test('bad input gets one clear message and the page stays usable', async () => {
  // A tiny file that is nearly three hours long: one frame a second.
  const long = wavBytes(1, 1, new Array(10000).fill(1000));
  const cases = [
    { what: 'not a sound file', name: 'notes.txt', bytes: Buffer.from('these are not sounds\n'), message: /notes\.txt: not a sound file/ },
    { what: 'an empty file', name: 'empty.wav', bytes: Buffer.alloc(0), message: /empty\.wav: the file is empty/ },
    { what: 'a file too long', name: 'long.wav', bytes: long, message: /long\.wav: too long for this page: 2 h 46 min/ },
  ];
  await page.click('button.rate[data-rate="22050"]');
  for (const c of cases) {
    await drop(c.name, c.bytes);
    assert.match(await waitForMessage(), c.message, c.what);
  }
  for (const text of ['30000', '4678', '8000x', '+8000', '']) {
    await setRate(text);
    assert.match(await waitForMessage(), /\?Invalid play frequency: .* from 4679 to 22050/, `rate "${text}"`);
    assert.equal(await page.$eval('#rate', (f) => f.classList.contains('invalid')), true);
  }
  // Still usable: a good rate and a good file give a result.
  await setRate('08000');
  await drop('voice.wav', fs.readFileSync(path.join(work, 'voice.wav')));
  await waitForResult('voice.wav, prepared for 8000 Hz');
  assert.equal(await page.$eval('#message', (m) => m.hidden), true);
  assert.equal(await page.$eval('#dos-command', (c) => c.textContent), 'KLANGOR 8000 VOICE8K.RAW');
});

test('the level is klangor-prep\'s --level, and a bad one gets its message', async () => {
  // voice.wav at 8000 Hz, from the test before.
  const setLevel = (text) => page.$eval('#level-db', (field, value) => {
    field.value = value;
    field.dispatchEvent(new Event('change'));
  }, text);
  const expected = path.join(work, 'voice-8000-louder.raw');
  const line = execFileSync(prepProgram, ['--level', '6', '8000', path.join(work, 'voice.wav'), expected]).toString();
  await setLevel('+6');
  await waitForResult('voice.wav, prepared for 8000 Hz');
  const got = await clickAndDownload('#download', 'VOICE8K.RAW');
  assert.ok(got.equals(fs.readFileSync(expected)), 'the page\'s bytes at +6 dB differ from klangor-prep --level 6');
  const held = line.match(/level (6\.0 dB, \d+ samples? held at the peak level \([\d.]+ %\))/)[1];
  assert.ok((await page.$eval('#figures', (t) => t.textContent)).includes(held), `figures lack "${held}"`);

  for (const text of ['21', '-41', 'loud', '6 dB']) {
    await setLevel(text);
    assert.match(await waitForMessage(), /The level must be a number of dB from -40 to 20/, `level "${text}"`);
  }
  await setLevel('0');
  await waitForResult('voice.wav, prepared for 8000 Hz');
  assert.equal(await page.$eval('#message', (m) => m.hidden), true);
});
