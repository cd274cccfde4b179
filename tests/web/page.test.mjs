// The web page in Debian's Chromium, headless, from a local server this test
// starts: a dropped WAV gives klangor-prep's bytes under an 8.3 name, the
// speaker's sound plays and matches klangor-sim --wav, an existing sample
// file is heard as it is, and every bad input gets its message while the
// page stays usable; a new choice cancels the running job; the waveforms
// play from a click; the floppy image mounts with mtools and plays in
// DOSBox; the page works offline once visited and takes a new build when
// the user does. Also takes the screenshot
// docs/web.md shows.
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
  if (server && server.listening) server.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function drop(name, bytes) {
  return dropFile(page, name, bytes);
}

// A rate typed and committed (as Enter or leaving the field does).
async function setRate(text) {
  await page.$eval('#rate', (field, value) => {
    field.value = value;
    field.dispatchEvent(new Event('change'));
  }, text);
}

// Waits until the page shows the result it titles so.
async function waitForResult(title) {
  await page.waitForFunction((text) => !document.getElementById('result').hidden &&
    document.getElementById('file-name').textContent === text && document.getElementById('status').hidden,
  { timeout: 60000 }, title);
}

// Waits for the result whose DOS command is `command`: after a change that
// makes a new result, the one before may still be shown, under the same
// title, until the new job has started.
async function waitForCommand(command) {
  await page.waitForFunction((text) => !document.getElementById('result').hidden &&
    document.getElementById('dos-command').textContent === text && document.getElementById('status').hidden,
  { timeout: 60000 }, command);
}

const quoted = (text) => new RegExp(`"${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"`);

// Waits for a message (one that matches `pattern`, if given) and returns it.
async function waitForMessage(pattern = /./) {
  await page.waitForFunction((source) => !document.getElementById('message').hidden &&
    document.getElementById('status').hidden &&
    new RegExp(source).test(document.getElementById('message').textContent), { timeout: 30000 }, pattern.source);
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

test('files only the browser decodes take the same way, at the file\'s own rate', async () => {
  // The browser decodes these at the rate their header gives, and says so:
  // 44100 Hz, not the 48000 Hz it decodes at by default.
  for (const kind of ['ogg', 'flac']) {
    const file = path.join(work, `voice.${kind}`);
    execFileSync('sox', [path.join(work, 'voice.wav'), file]);
    const expected = path.join(work, `voice-${kind}.raw`);
    execFileSync(prepProgram, ['22050', file, expected]);
    await drop(`voice.${kind}`, fs.readFileSync(file));
    await waitForResult(`voice.${kind}, prepared for 22050 Hz`);
    const figures = await page.$eval('#figures', (t) => t.textContent);
    assert.match(figures, /44100 Hz, 2 channels, as the browser decoded it/, kind);
    assert.match(figures, / 0 of \d+ samples \(0\.0 %\) saturate/, kind);
    // Not klangor-prep's bytes (which reads these itself, with its own
    // decoder), but its length.
    const samples = Number(figures.match(/(\d+) samples \(/)[1]);
    assert.ok(Math.abs(samples - fs.statSync(expected).size) <= 2, `${kind}: ${samples} samples`);
  }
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
    assert.match(await waitForMessage(c.message), c.message, c.what);
  }
  for (const text of ['30000', '4678', '8000x', '+8000', '']) {
    await setRate(text);
    assert.match(await waitForMessage(quoted(text)), /\?Invalid play frequency: .* from 4679 to 22050/, `rate "${text}"`);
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
  // Another level, another result: another name.
  await waitForCommand('KLANGOR 8000 VOICE8U6.RAW');
  await waitForResult('voice.wav, prepared for 8000 Hz');
  const got = await clickAndDownload('#download', 'VOICE8U6.RAW');
  assert.ok(got.equals(fs.readFileSync(expected)), 'the page\'s bytes at +6 dB differ from klangor-prep --level 6');
  const held = line.match(/level (6\.0 dB, \d+ samples? held at the peak level \([\d.]+ %\))/)[1];
  assert.ok((await page.$eval('#figures', (t) => t.textContent)).includes(held), `figures lack "${held}"`);

  for (const text of ['21', '-41', 'loud', '6 dB']) {
    await setLevel(text);
    assert.match(await waitForMessage(quoted(text)), /The level must be a number of dB from -40 to 20/, `level "${text}"`);
  }
  await setLevel('0');
  await waitForCommand('KLANGOR 8000 VOICE8K.RAW');
  assert.equal(await page.$eval('#message', (m) => m.hidden), true);
});

// ---- Defects mended ----------------------------------------------------------------

// A sound long enough that preparing it takes many seconds at 22050 Hz.
function longWav() {
  const file = path.join(work, 'long-noise.wav');
  if (!fs.existsSync(file)) {
    execFileSync('sox', ['-n', '-r', '22050', '-c', '1', '-b', '16', file, 'synth', '600', 'pinknoise', 'gain', '-6']);
  }
  return file;
}

// Chooses the long sound and waits until its job is under way.
async function startLongJob() {
  await page.click('button.rate[data-rate="22050"]');
  const chooser = await page.$('#file');
  await chooser.uploadFile(longWav());
  await page.waitForFunction(() => document.getElementById('progress').value > 0.02, { timeout: 60000 });
}

test('a new choice cancels the running job at once', async () => {
  // An empty file: its message, and no progress bar left behind.
  await startLongJob();
  await drop('empty.wav', Buffer.alloc(0));
  assert.match(await waitForMessage(), /empty\.wav: the file is empty/);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await page.$eval('#status', (s) => s.hidden), true, 'the old job\'s progress came back');

  // A short file: its result without waiting for the long one (which takes
  // far longer than this wait).
  await startLongJob();
  await drop('voice.wav', fs.readFileSync(path.join(work, 'voice.wav')));
  await page.waitForFunction(() => !document.getElementById('result').hidden &&
    document.getElementById('file-name').textContent === 'voice.wav, prepared for 22050 Hz', { timeout: 10000 });
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await page.$eval('#status', (s) => s.hidden), true);
  assert.equal(await page.$eval('#file-name', (h) => h.textContent), 'voice.wav, prepared for 22050 Hz');
});

test('a huge WAV is refused from its header, before anything is copied', async () => {
  // 1.02 GB of 44.1 kHz stereo announced, and there (a sparse file).
  const huge = path.join(work, 'huge.wav');
  const data = 1020 * 1000 * 1000;
  const header = wavBytes(44100, 2, []);
  header.writeUInt32LE(36 + data, 4);
  header.writeUInt32LE(data, 40);
  fs.writeFileSync(huge, header);
  fs.truncateSync(huge, 44 + data);
  await page.click('button.rate[data-rate="22050"]');
  // The most the page reads of a file at once, or hands its worker.
  await page.evaluate(() => {
    window.mostAtOnce = 0;
    const note = (bytes) => {
      window.mostAtOnce = Math.max(window.mostAtOnce, bytes || 0);
    };
    window.unwatch = [[Blob.prototype, 'arrayBuffer'], [Worker.prototype, 'postMessage']].map(([on, name]) => {
      const original = on[name];
      on[name] = function watched(...args) {
        if (this instanceof Blob) note(this.size);
        else Object.values(args[0] || {}).forEach((v) => note(v && v.byteLength));
        return original.apply(this, args);
      };
      return () => {
        on[name] = original;
      };
    });
  });
  const chooser = await page.$('#file');
  await chooser.uploadFile(huge);
  await page.waitForFunction(() => !document.getElementById('message').hidden, { timeout: 60000 });
  const most = await page.evaluate(() => {
    window.unwatch.forEach((undo) => undo());
    return window.mostAtOnce;
  });
  assert.match(await page.$eval('#message', (m) => m.textContent), /huge\.wav: too long for this page: 1 h 36 min/);
  assert.equal(await page.$eval('#status', (s) => s.hidden), true);
  assert.ok(most < 1 << 20, `the page read or handed on ${most} bytes of it at once`);
  fs.rmSync(huge);
});

test('a long sound is made ready to hear a slice at a time, not in one long task', async () => {
  // 30 s at 8000 Hz: 1.44 million frames of the speaker's sound at 48 kHz,
  // which the page once copied into its AudioBuffer at once.
  const tone = path.join(work, 'tone30.wav');
  execFileSync('sox', ['-n', '-r', '8000', '-c', '1', '-b', '16', tone, 'synth', '30', 'sine', '440', 'gain', '-6']);
  await page.evaluate(() => {
    window.copies = [];
    const copy = AudioBuffer.prototype.copyToChannel;
    AudioBuffer.prototype.copyToChannel = function watched(source, ...rest) {
      window.copies.push({ buffer: this.length, frames: source.length });
      return copy.call(this, source, ...rest);
    };
    window.unwatch = () => {
      AudioBuffer.prototype.copyToChannel = copy;
    };
  });
  await page.click('button.rate[data-rate="8000"]');
  await drop('tone30.wav', fs.readFileSync(tone));
  await waitForResult('tone30.wav, prepared for 8000 Hz');
  const copies = await page.evaluate(() => {
    window.unwatch();
    return window.copies;
  });
  // The speaker's sound is the longest buffer: 48000 frames a second.
  const length = Math.max(...copies.map((c) => c.buffer));
  assert.ok(Math.abs(length - 30 * 48000) < 48000, `the speaker's sound is ${length} frames`);
  const speaker = copies.filter((c) => c.buffer === length);
  assert.ok(speaker.length >= 2, `the speaker's sound went in ${speaker.length} copies`);
  assert.equal(speaker.reduce((sum, c) => sum + c.frames, 0), length);
  const most = Math.max(...copies.map((c) => c.frames));
  assert.ok(most <= 1 << 20, `${most} frames copied into an AudioBuffer at once`);
  await page.click('#play');
  assert.ok(await levelWhilePlaying() > 0);
  await page.click('#play');
});

test('the rate is checked when committed, not while it is typed', async () => {
  await page.click('button.rate[data-rate="11025"]');
  await drop('voice.wav', fs.readFileSync(path.join(work, 'voice.wav')));
  await waitForResult('voice.wav, prepared for 11025 Hz');
  await page.click('#rate', { clickCount: 3 });
  for (const key of '16000') {
    await page.keyboard.type(key);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.$eval('#message', (m) => m.hidden), true, 'a message while typing');
    assert.equal(await page.$eval('#rate', (f) => f.classList.contains('invalid')), false);
  }
  await page.keyboard.press('Enter');
  await waitForResult('voice.wav, prepared for 16000 Hz');
  assert.equal(await page.$eval('#message', (m) => m.hidden), true);
  // Committed by leaving the field, a bad one gets its message.
  await page.click('#rate', { clickCount: 3 });
  await page.keyboard.type('1600');
  await page.keyboard.press('Tab');
  assert.match(await waitForMessage(), /\?Invalid play frequency: "1600"/);
});

test('a WAV cut short is said, and prepared as far as it goes', async () => {
  await page.click('button.rate[data-rate="11025"]');
  const whole = wavBytes(11025, 1, Array.from({ length: 11025 * 2 }, (_, i) => 8000 * Math.sin(i / 5)));
  const cut = whole.subarray(0, 44 + 2 * Math.round(11025 * 0.8));
  await drop('cut.wav', cut);
  await waitForResult('cut.wav, prepared for 11025 Hz');
  assert.match(await page.$eval('#note', (n) => n.textContent),
    /cut\.wav: the file ends early: 0\.80 s of sound read of the 2\.00 s its header announces/);
});

test('two files dropped: the first is taken, and the page says so', async () => {
  await page.evaluate((base64) => {
    const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], 'first.wav'));
    transfer.items.add(new File([data], 'second.wav'));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, fs.readFileSync(path.join(work, 'voice.wav')).toString('base64'));
  await waitForResult('first.wav, prepared for 11025 Hz');
  assert.match(await page.$eval('#note', (n) => n.textContent), /2 files were dropped; .* took the first, first\.wav/);
});

test('names, text alternatives, tap targets and the download above the fold', async () => {
  const tree = await page.accessibility.snapshot({ interestingOnly: false });
  const nodes = [];
  (function walk(n) {
    nodes.push(n);
    (n.children || []).forEach(walk);
  })(tree);
  const named = (role, name) => nodes.some((n) => n.role === role && n.name === name);
  assert.ok(named('textbox', 'Play rate in Hz'), 'the rate field\'s name');
  assert.ok(named('button', 'Choose a sound file'), 'the file control\'s name');
  for (const n of nodes.filter((x) => x.focusable)) assert.ok(n.name, `a focusable ${n.role} without a name`);
  for (const id of ['wave-before', 'wave-after', 'pulses']) {
    assert.match(await page.$eval(`#${id}`, (c) => c.getAttribute('aria-label') || ''), /from 0:00\.0 to/, id);
  }
  assert.equal(await page.$eval('#stage', (s) => s.getAttribute('aria-live')), 'polite');

  await page.setViewport({ width: 1280, height: 800 });
  await page.evaluate(() => window.scrollTo(0, 0));
  const bottom = await page.$eval('#download', (a) => a.getBoundingClientRect().bottom);
  assert.ok(bottom <= 800, `the download ends at ${bottom} px, below the fold of 800`);

  await page.setViewport({ width: 1100, height: 900 });

  // On a phone (a page of its own: the emulation reloads the page), with a
  // result on show.
  const phone = await browser.newPage();
  await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await phone.goto(server.url);
  await phone.waitForFunction(() => document.querySelector('button.rate.chosen') !== null);
  await dropFile(phone, 'voice.wav', fs.readFileSync(path.join(work, 'voice.wav')));
  await phone.waitForFunction(() => !document.getElementById('result').hidden, { timeout: 60000 });
  const small = await phone.$$eval('button, .button, input:not([type=file]), select', (all) => all
    .filter((e) => e.offsetParent !== null)
    .map((e) => [e.id || e.textContent.trim(), e.getBoundingClientRect().height])
    .filter(([, h]) => h < 44));
  await phone.close();
  assert.deepEqual(small, [], 'tap targets under 44 px');
});

// ---- Features ------------------------------------------------------------------

test('a click on a waveform plays from there; zoom and scroll', async () => {
  const box = await (await page.$('#wave-after')).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.ok(await levelWhilePlaying() > 0);
  const at = await page.$eval('#position', (p) => Number(p.value));
  assert.ok(at > 0.45 && at < 0.75, `played from ${at} of the sound, not from the middle`);
  const head = await page.$eval('.head', (h) => (h.hidden ? -1 : parseFloat(h.style.left)));
  assert.ok(head >= 45 && head < 75, `the play head at ${head} %`);
  await page.click('#play');

  const whole = await page.$eval('#view-text', (v) => v.textContent);
  await page.click('#zoom-in');
  await page.click('#zoom-in');
  const zoomed = await page.$eval('#view-text', (v) => v.textContent);
  assert.notEqual(zoomed, whole);
  assert.equal(await page.$eval('#scroll', (s) => s.disabled), false);
  await page.$eval('#scroll', (s) => {
    s.value = s.max;
    s.dispatchEvent(new Event('input'));
  });
  assert.match(await page.$eval('#view-text', (v) => v.textContent), /to (\S+) of \1$/, 'scrolled to the end');
  await page.click('#zoom-all');
  assert.equal(await page.$eval('#view-text', (v) => v.textContent), whole);
});

test('the rate and level are remembered; the DOS command copies', async () => {
  await page.click('button.rate[data-rate="8000"]');
  await waitForResult('first.wav, prepared for 8000 Hz');
  await browser.defaultBrowserContext().overridePermissions(server.url.slice(0, -1), ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  await page.click('#copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'KLANGOR 8000 FIRST8K.RAW');
  await page.$eval('#level-db', (field) => {
    field.value = '-3';
    field.dispatchEvent(new Event('change'));
  });
  await waitForResult('first.wav, prepared for 8000 Hz');
  await page.reload();
  await page.waitForFunction(() => document.querySelector('button.rate.chosen') !== null);
  assert.equal(await page.$eval('#rate', (f) => f.value), '8000');
  assert.equal(await page.$eval('#level-db', (f) => f.value), '-3');
  await page.$eval('#level-db', (field) => {
    field.value = '0';
    field.dispatchEvent(new Event('change'));
  });
});

test('the PC chosen proposes its rate and warns of one too fast', async () => {
  const csv = fs.readFileSync(path.join(here, '../../docs/pc-rates.csv'), 'utf8').trim().split('\n');
  const columns = csv[0].split(',');
  const xt = Object.fromEntries(columns.map((c, i) => [c, csv.find((l) => l.startsWith('8088,')).split(',')[i]]));
  await page.select('#pc', '0');
  await page.waitForFunction((rate) => document.querySelector('#rate').value === rate, {}, xt.recommended_hz);
  await page.waitForFunction(() => /This PC plays/.test(document.getElementById('pc-note').textContent));
  await page.click('button.rate[data-rate="22050"]');
  await page.waitForFunction(() => /Too fast/.test(document.getElementById('pc-note').textContent));
  assert.match(await page.$eval('#pc-note', (n) => n.textContent), new RegExp(`up to ${xt.pitch_max_hz} Hz`));
  await page.select('#pc', '');
});

// The images' files as mtools sees them: name to bytes.
function filesOnImage(image) {
  const listing = execFileSync('mdir', ['-b', '-i', image, '::'], { encoding: 'utf8' });
  const files = {};
  for (const line of listing.split('\n').filter(Boolean)) {
    const name = line.replace(/^::\/?/, '').trim();
    files[name] = execFileSync('mtype', ['-i', image, `::${name}`]);
  }
  return files;
}

test('a disk for the old PC: mounts with mtools and plays in DOSBox; a long sound over numbered disks', async () => {
  await page.click('button.rate[data-rate="8000"]');
  await drop('voice.wav', fs.readFileSync(path.join(work, 'voice.wav')));
  await waitForResult('voice.wav, prepared for 8000 Hz');
  const raw = await clickAndDownload('#download', 'VOICE8K.RAW');
  const com = fs.readFileSync(path.join(pageDir, 'KLANGOR.COM'));
  await page.select('#disk-size', '1440');
  const image = path.join(downloads(), 'VOICE8K.IMG');
  fs.writeFileSync(image, await clickAndDownload('#make-disk', 'VOICE8K.IMG'));
  assert.equal(fs.statSync(image).size, 1474560);
  execFileSync('mdir', ['-i', image, '::']);
  const files = filesOnImage(image);
  assert.deepEqual(Object.keys(files).sort(), ['KLANGOR.COM', 'PLAY.BAT', 'VOICE8K.RAW']);
  assert.ok(files['KLANGOR.COM'].equals(com));
  assert.ok(files['VOICE8K.RAW'].equals(raw));
  const played = execFileSync(path.join(here, 'play-disk.sh'), [image, path.join(work, 'dosbox')], { encoding: 'utf8' });
  assert.match(played, /code: rc0/, played);
  assert.match(played, /output: offset: /, played);
  assert.ok(Number(played.match(/rms: (\d+)/)[1]) > 100, `the speaker stayed silent in DOSBox:\n${played}`);

  // 40 s at 11025 Hz: two disks of 360 KB.
  const long = path.join(work, 'tone40.wav');
  execFileSync('sox', ['-n', '-r', '11025', '-c', '1', '-b', '16', long, 'synth', '40', 'sine', '440', 'gain', '-6']);
  await page.click('button.rate[data-rate="11025"]');
  await drop('tone40.wav', fs.readFileSync(long));
  await waitForResult('tone40.wav, prepared for 11025 Hz');
  const longRaw = await clickAndDownload('#download', 'TONE411K.RAW');
  await page.select('#disk-size', '360');
  const first = await clickAndDownload('#make-disk', 'TONE411K-1.IMG');
  assert.match(await page.$eval('#disk-note', (n) => n.textContent), /takes 2 disks/);
  const secondPath = path.join(downloads(), 'TONE411K-2.IMG');
  await page.click('#disk-note a:nth-of-type(2)');
  for (let i = 0; i < 100 && !fs.existsSync(secondPath); i++) await new Promise((r) => setTimeout(r, 100));
  const parts = [];
  for (const [n, bytes] of [[1, first], [2, fs.readFileSync(secondPath)]]) {
    const file = path.join(work, `disk${n}.img`);
    fs.writeFileSync(file, bytes);
    assert.equal(bytes.length, 368640);
    const on = filesOnImage(file);
    const part = `TONE411K.R0${n}`;
    assert.deepEqual(Object.keys(on).sort(), ['KLANGOR.COM', 'PLAY.BAT', part]);
    assert.match(on['PLAY.BAT'].toString(), new RegExp(`KLANGOR 11025 ${part.replace('.', '\\.')}\\r\\n`));
    parts.push(on[part]);
  }
  assert.ok(Buffer.concat(parts).equals(longRaw), 'the parts together are not the sample file');
});

test('works offline once visited', async () => {
  await page.evaluate(() => navigator.serviceWorker.ready);
  // The files fetched before the worker took over are in its cache too.
  await page.reload();
  await page.evaluate(() => navigator.serviceWorker.ready);
  await server.stop();
  await page.reload();
  await page.waitForFunction(() => document.querySelector('button.rate.chosen') !== null, { timeout: 15000 });
  await page.click('button.rate[data-rate="11025"]');
  await drop('voice.wav', fs.readFileSync(path.join(work, 'voice.wav')));
  await waitForResult('voice.wav, prepared for 11025 Hz');
  const manifest = await page.$eval('link[rel=manifest]', (l) => l.href);
  assert.ok(manifest.endsWith('manifest.webmanifest'));
});

test('a new build is offered, and once taken replaces the old one whole', async () => {
  // The page as one build made it, on a server (an origin) of its own.
  const built = path.join(work, 'built');
  fs.cpSync(pageDir, built, { recursive: true });
  const own = await startServer(built);
  const tab = await browser.newPage();
  try {
    await tab.goto(own.url);
    await tab.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30000 });
    const cachesOf = () => tab.evaluate(() => caches.keys());
    const [first] = await cachesOf();
    // The next build: another page and another hash of the files. Until the
    // user takes it, the page is the build it kept.
    const index = path.join(built, 'index.html');
    fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('<title>', '<title>New: '));
    const listing = path.join(built, 'page-files.js');
    fs.writeFileSync(listing, fs.readFileSync(listing, 'utf8').replace(/PAGE_VERSION = '(\w+)'/, "PAGE_VERSION = 'next$1'"));
    await tab.reload();
    await tab.waitForFunction(() => !document.getElementById('update').hidden, { timeout: 30000 });
    assert.doesNotMatch(await tab.title(), /^New/);
    await Promise.all([tab.waitForNavigation(), tab.click('#take-update')]);
    await tab.waitForFunction(() => document.querySelector('button.rate.chosen') !== null, { timeout: 30000 });
    assert.match(await tab.title(), /^New: /);
    assert.deepEqual(await cachesOf(), [`klangor-page-next${first.slice('klangor-page-'.length)}`]);
  } finally {
    await tab.close();
    await own.stop();
  }
});
