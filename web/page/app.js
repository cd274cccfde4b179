// The page: files in, rate and level checked, the worker's results shown,
// the original and the PC speaker's sound played with one position between
// them, and the sound carried to the old PC on a floppy image.
'use strict';

const $ = (id) => document.getElementById(id);

// The renderer's output rate (the speaker's sound comes at this rate).
const SPEAKER_RATE_HZ = 48000;
// The page fills its AudioBuffers this many frames at a time (2 MB of
// floats, a few milliseconds each).
const FILL_SLICE_FRAMES = 1 << 19;
// Sound only the browser decodes is decoded at the file's own rate when the
// page can read it from the file's header, else at this one.
const DECODE_RATE_HZ = 48000;
// What the page remembers between visits.
const REMEMBERED = { rate: 'klangor.rate', level: 'klangor.level', pc: 'klangor.pc' };

const state = {
  limits: null,
  rate: 0, // the play rate KLANGOR would take, or 0
  level: 0, // dB from the peaks, as klangor-prep's --level
  levelText: '0', // as the user wrote it, for the file's name
  source: null, // { name, file, raw, decoded }
  jobId: 0,
  rateCheck: 0,
  levelCheck: 0,
  saveId: 0,
  filling: 0, // the job whose sound is being made ready to hear
  result: null,
};

// ---- Messages and progress ---------------------------------------------------

// One message at a time; `about` says what it is about ('rate', 'level' or
// 'file'), so that a good rate takes back only a message about the rate.
function showMessage(text, about = 'file') {
  $('message').textContent = text;
  $('message').dataset.about = about;
  $('message').hidden = false;
}
function clearMessage(about) {
  if (about && $('message').dataset.about !== about) return;
  $('message').hidden = true;
  $('message').textContent = '';
}
// A word beside the result that is no error (a file cut short, files
// dropped together).
function showNote(text) {
  $('note').textContent = text;
  $('note').hidden = !text;
}
function showProgress(stage, value) {
  $('status').hidden = false;
  if ($('stage').textContent !== stage) $('stage').textContent = stage;
  $('progress').value = value;
  $('progress').setAttribute('aria-valuetext', `${stage}: ${Math.round(100 * value)} %`);
}
function hideProgress() {
  $('status').hidden = true;
}

// ---- The workers -----------------------------------------------------------------

// Two workers, each with its own WebAssembly module: `job` runs the current
// job, and `spare`, started ahead, answers the page's questions and takes
// the next job. A new choice ends the running job's worker at once (its
// memory goes with it) and hands the job to the spare.
const workers = { job: null, spare: null };

function startWorker() {
  const worker = new Worker('worker.js');
  worker.onmessage = (event) => onWorkerMessage(worker, event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    workerLost(worker, event.message || 'the page could not start its worker');
  };
  return worker;
}

function spare() {
  if (!workers.spare) workers.spare = startWorker();
  return workers.spare;
}

// The job's worker goes, whatever it is doing; the spare takes its place
// for the next job.
function endJobWorker() {
  if (workers.job) workers.job.terminate();
  workers.job = null;
}

function newJobWorker() {
  endJobWorker();
  workers.job = spare();
  workers.spare = null;
  spare();
  return workers.job;
}

// A worker's module gave up (out of memory, as a rule): the page goes on
// with a new one.
function workerLost(worker, why) {
  worker.terminate();
  if (worker === workers.spare) {
    workers.spare = null;
    spare();
    return;
  }
  if (worker !== workers.job) return;
  workers.job = null;
  hideProgress();
  if (state.source) showMessage(`${state.source.name}: the page ran out of memory preparing it (${why})`);
  else showMessage(`The page's worker stopped (${why})`);
  // The file is let go, so that the next job does not take it on again.
  state.source = null;
  state.result = null;
  state.jobId++;
}

function onWorkerMessage(worker, msg) {
  const fromJob = worker === workers.job && msg.id === state.jobId;
  switch (msg.type) {
    case 'ready':
      if (!state.limits) {
        state.limits = msg.limits;
        commitLevel();
        commitRate();
      }
      break;
    case 'rate':
      if (msg.id === state.rateCheck) rateChecked(msg.text, msg.rate);
      break;
    case 'level':
      if (msg.id === state.levelCheck) levelChecked(msg.text, msg.level);
      break;
    case 'progress':
      if (fromJob) showProgress(msg.stage, msg.value);
      break;
    case 'need-decoded':
      if (fromJob) decodeForWorker(msg.id, msg.why);
      break;
    case 'done':
      if (fromJob) {
        // The module's memory is given back with its worker.
        endJobWorker();
        makeAudible(msg);
      }
      break;
    case 'error':
      if (fromJob) {
        endJobWorker();
        hideProgress();
        showMessage(`${state.source.name}: ${msg.message}`);
      } else if (msg.id === state.saveId) showMessage(msg.message);
      break;
    case 'speaker-wav':
      if (msg.id === state.saveId && state.result) saveFile(msg.bytes, speakerWavName(), 'audio/wav');
      break;
    case 'crashed':
      workerLost(worker, msg.message);
      break;
  }
}

// ---- The rate and the level ---------------------------------------------------------

// Both fields are checked when the user is done with them (Enter, or
// leaving the field), by KLANGOR's and klangor-prep's own rules in a
// worker: the answer comes back in rateChecked and levelChecked.
function commitRate() {
  if (!state.limits) return;
  spare().postMessage({ type: 'rate', id: ++state.rateCheck, text: $('rate').value });
}

function rateChecked(text, rate) {
  const field = $('rate');
  document.querySelectorAll('button.rate').forEach((b) => b.classList.toggle('chosen', Number(b.dataset.rate) === rate));
  if (rate === 0) {
    const { min, max, invalid } = state.limits;
    field.classList.add('invalid');
    field.setAttribute('aria-invalid', 'true');
    state.rate = 0;
    showMessage(`${invalid}: "${text}" is not a rate KLANGOR takes; it plays a whole number of Hz ` +
      `from ${min} to ${max}, written in digits only.`, 'rate');
    pcNote();
    return;
  }
  field.classList.remove('invalid');
  field.removeAttribute('aria-invalid');
  const changed = rate !== state.rate;
  state.rate = rate;
  remember(REMEMBERED.rate, String(rate));
  clearMessage('rate');
  pcNote();
  // The same rate again runs a job only when none runs or has run.
  if (changed || (!state.result && !workers.job && state.filling !== state.jobId)) runJob();
}

function commitLevel() {
  if (!state.limits) return;
  spare().postMessage({ type: 'level', id: ++state.levelCheck, text: $('level-db').value });
}

function levelChecked(text, level) {
  const field = $('level-db');
  if (Number.isNaN(level)) {
    const { levelMin, levelMax } = state.limits;
    field.classList.add('invalid');
    field.setAttribute('aria-invalid', 'true');
    showMessage(`The level must be a number of dB from ${levelMin} to ${levelMax}, not "${text}".`, 'level');
    return;
  }
  field.classList.remove('invalid');
  field.removeAttribute('aria-invalid');
  clearMessage('level');
  remember(REMEMBERED.level, text.trim());
  if (level === state.level) return;
  state.level = level;
  state.levelText = text.trim();
  // A sample file is taken as it is: the level is for sound to prepare.
  if (state.source && !state.source.raw) runJob();
}

function remember(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // storage refused (private window): the page forgets, and works on
  }
}
function recall(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

// ---- The PC it is for ---------------------------------------------------------------

// The processors of docs/pc-rates.csv (pc-rates.js, made by the build):
// choosing one proposes the highest rate it plays with room to spare, and a
// rate above what it keeps in pitch gets a warning.
function pcLabel(pc) {
  const kind = { 8088: 'PC or XT', 80286: 'AT' }[pc.processor] || 'PC';
  return `${kind} with ${/^8/.test(pc.processor) ? 'an' : 'a'} ${pc.processor} at ${pc.mhz} MHz`;
}

function chosenPc() {
  const index = $('pc').value;
  return index === '' ? null : PC_RATES[Number(index)];
}

function fillPcChoice() {
  for (const [i, pc] of PC_RATES.entries()) {
    const option = document.createElement('option');
    option.value = String(i);
    option.textContent = pcLabel(pc);
    $('pc').appendChild(option);
  }
  const saved = recall(REMEMBERED.pc);
  if (saved !== null && PC_RATES[Number(saved)]) $('pc').value = saved;
}

function pcNote() {
  const pc = chosenPc();
  const note = $('pc-note');
  note.classList.remove('invalid');
  if (!pc || !state.rate) {
    note.textContent = '';
    return;
  }
  // The tick's share of the processor at this rate, from the table's clocks.
  const share = (100 * pc.tick_clocks * state.rate) / (pc.mhz * 1e6);
  if (state.rate > pc.pitch_max_hz) {
    note.classList.add('invalid');
    note.textContent = `Too fast for this PC: it keeps the pitch up to ${pc.pitch_max_hz} Hz ` +
      `(at ${state.rate} Hz the player would need ${share.toFixed(0)} % of its time); ` +
      `${pc.recommended_hz} Hz plays with room to spare.`;
  } else {
    note.textContent = `This PC plays ${state.rate} Hz with ${share.toFixed(0)} % of its time.`;
  }
}

function pcChosen() {
  const pc = chosenPc();
  remember(REMEMBERED.pc, $('pc').value);
  if (!pc) return pcNote();
  $('rate').value = String(pc.recommended_hz);
  commitRate();
}

// ---- Files in -----------------------------------------------------------------

function isSampleFile(name) {
  return /\.raw$/i.test(name);
}

function takeFiles(files) {
  if (!files.length) return;
  takeFile(files[0]);
  if (files.length > 1) {
    showNote(`${files.length} files were dropped; the page prepares one at a time and took the first, ` +
      `${files[0].name}.`);
  }
}

// A new choice: whatever runs stops at once. The file is not read here: the
// worker reads it where it lies, a slice at a time.
function takeFile(file) {
  clearMessage();
  showNote('');
  stopPlaying();
  endJobWorker();
  state.result = null;
  $('result').hidden = true;
  if (file.size === 0) {
    state.source = null;
    state.jobId++;
    hideProgress();
    showMessage(`${file.name}: the file is empty; there is no sound in it`);
    return;
  }
  state.source = { name: file.name, file, raw: isSampleFile(file.name), decoded: null };
  runJob();
}

function runJob() {
  const source = state.source;
  stopPlaying();
  endJobWorker();
  if (!source || !state.rate || !state.limits) return;
  $('result').hidden = true;
  state.result = null;
  const id = ++state.jobId;
  showProgress('Starting', 0);
  newJobWorker().postMessage({ type: source.raw ? 'samples' : 'prepare', id, rate: state.rate,
    level: state.level, file: source.file });
}

// The sample rate a compressed file's header gives, for the formats the
// browser decodes that libsndfile here does not: FLAC, Ogg Vorbis and Opus,
// MP3. 0 when the page cannot tell.
function headerRate(bytes) {
  const b = new Uint8Array(bytes, 0, Math.min(bytes.byteLength, 1 << 16));
  const text = (at, s) => [...s].every((c, i) => b[at + i] === c.charCodeAt(0));
  if (text(0, 'fLaC') && b.length > 20) return (b[18] << 12) | (b[19] << 4) | (b[20] >> 4);
  if (text(0, 'OggS')) {
    const at = 27 + b[26];
    if (text(at, '\x01vorbis')) return b[at + 12] | (b[at + 13] << 8) | (b[at + 14] << 16) | (b[at + 15] << 24);
    if (text(at, 'OpusHead')) return 48000; // what Opus decodes at, whatever the input was
    return 0;
  }
  // MP3: past an ID3v2 tag, the first frame header.
  let at = 0;
  if (text(0, 'ID3') && b.length > 10) at = 10 + ((b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9]);
  for (; at + 3 < b.length; at++) {
    if (b[at] !== 0xff || (b[at + 1] & 0xe0) !== 0xe0) continue;
    const version = (b[at + 1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const layer = (b[at + 1] >> 1) & 3;
    const index = (b[at + 2] >> 2) & 3;
    if (version === 1 || layer === 0 || index === 3) continue;
    return [44100, 48000, 32000][index] / (version === 3 ? 1 : version === 2 ? 2 : 4);
  }
  return 0;
}

// The browser's own decoder, once per file, for files libsndfile does not
// read: at the file's own rate where the page can tell it, so that the
// figures give the file's rate and the browser resamples nothing.
function decodeWithBrowser(source) {
  if (!source.decoded) {
    source.decoded = source.file.arrayBuffer().then((bytes) => {
      const fileRate = headerRate(bytes);
      const rate = fileRate >= 3000 && fileRate <= 768000 ? fileRate : DECODE_RATE_HZ;
      return new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes).then(
        (buffer) => ({ buffer, known: rate === fileRate }),
        (error) => ({ error: error && error.message ? error.message : String(error) }));
    });
  }
  return source.decoded;
}

async function decodeForWorker(id, why) {
  const source = state.source;
  showProgress('Decoding', 0.05);
  const { buffer, known } = await decodeWithBrowser(source);
  // The worker keeps the sound from here: the page lets its copy go.
  source.decoded = null;
  if (id !== state.jobId || !workers.job) return;
  if (!buffer) {
    endJobWorker();
    hideProgress();
    showMessage(`${source.name}: not a sound file the page can read (${why})`);
    return;
  }
  source.rateKnown = known;
  const channels = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c).slice());
  workers.job.postMessage({ type: 'decoded', id, channels, sampleRate: buffer.sampleRate },
    channels.map((data) => data.buffer));
}

// ---- The result -----------------------------------------------------------------

// An 8.3 name for the sample file: the sound's name, the rate in kHz and,
// for a level other than 0 dB, the level (U for up, D for down, _ for the
// point): VOICE11K.RAW for voice.wav at 11025 Hz, VOIC11U6.RAW at +6 dB.
function dosName(fileName, rate, levelText) {
  const level = Number(levelText);
  let suffix = `${Math.floor(rate / 1000)}K`;
  if (level !== 0) suffix = `${Math.floor(rate / 1000)}${level > 0 ? 'U' : 'D'}${String(Math.abs(level)).replace('.', '_')}`;
  const base = fileName.replace(/\.[^.]*$/, '').toUpperCase().replace(/[^A-Z0-9]/g, '') || 'SOUND';
  return `${base.slice(0, Math.max(1, 8 - suffix.length))}${suffix}`.slice(-8) + '.RAW';
}
function isDosName(name) {
  return /^[A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?$/.test(name);
}

function percent(part, whole) {
  return whole === 0 ? 0 : (100 * part) / whole;
}

function figuresTable(report, name) {
  const r = report;
  const rows = [
    ['Length', `${r.samples} samples (${r.seconds.toFixed(2)} s at ${r.rate} Hz)`],
    // The line klangor-prep --check prints.
    ['Saturation', `${name}: ${r.saturation}`],
    ['Sample values', `${r.lowest} to ${r.highest}, in the window ${r.windowLow} to ${r.windowHigh} ` +
      `(pulses of ${r.pulseLow} to ${r.pulseHigh} of ${r.period} timer clocks)`],
  ];
  if (r.prepared) {
    // As klangor-prep's line says it.
    rows.push(['Level', `${r.levelDb.toFixed(1)} dB, ${r.held} sample${r.held === 1 ? '' : 's'} held at the ` +
      `peak level (${percent(r.held, r.samples).toFixed(2)} %)`]);
    const channels = `${r.sourceChannels} channel${r.sourceChannels === 1 ? '' : 's'}`;
    let source = `${r.sourceRate} Hz, ${channels}`;
    if (r.decodedByBrowser) {
      source = r.rateKnown ? `${source}, as the browser decoded it`
        : `${channels}, as the browser decoded it at ${r.sourceRate} Hz (the file's own rate unknown to the page)`;
    }
    rows.push(['Source', source]);
  }
  const table = $('figures');
  table.replaceChildren();
  for (const [label, text] of rows) {
    const tr = table.insertRow();
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = label;
    tr.appendChild(th);
    tr.insertCell().textContent = text;
  }
}

// Resolves in a task of its own, queued behind what the page has waiting
// (a click, a timer, a frame to draw). scheduler.yield() would come back
// ahead of the page's timers and keep them waiting all the same.
function nextTask() {
  return new Promise((resolve) => setTimeout(resolve));
}

// Sound into an AudioBuffer a slice at a time, each slice a task of its
// own: the sound of a long file is hundreds of megabytes, and filled at once
// it would hold up the page for seconds. Int16 data (the speaker's sound,
// half the size of floats on its way from the worker) becomes floats slice
// by slice. Resolves to null when a new choice came meanwhile.
async function filledBuffer(data, rate, id, stage) {
  const buffer = new AudioBuffer({ length: Math.max(1, data.length), numberOfChannels: 1, sampleRate: rate });
  const floats = data instanceof Float32Array ? null : new Float32Array(Math.min(FILL_SLICE_FRAMES, data.length));
  for (let at = 0; at < data.length; at += FILL_SLICE_FRAMES) {
    let part = data.subarray(at, at + FILL_SLICE_FRAMES);
    if (floats) {
      const whole = part;
      part = floats.subarray(0, whole.length);
      for (let i = 0; i < whole.length; i++) part[i] = whole[i] / 32768;
    }
    buffer.copyToChannel(part, 0, at);
    showProgress(stage.name, stage.from + ((stage.to - stage.from) * (at + part.length)) / data.length);
    await nextTask();
    if (id !== state.jobId) return null;
  }
  return buffer;
}

// The worker's results made into sound the page plays; the blocks they
// came in are let go, and "Original"'s AudioBuffer is the waveform's data
// from then on (the browser hands its channel out without a copy).
async function makeAudible(msg) {
  const id = state.jobId;
  state.filling = id;
  const stage = (from, to) => ({ name: 'Making the sound ready to hear', from, to });
  const original = await filledBuffer(msg.original, msg.report.rate, id, stage(0, 0.3));
  msg.original = null;
  if (!original) return;
  const speaker = await filledBuffer(msg.speaker, SPEAKER_RATE_HZ, id, stage(0.3, 1));
  msg.speaker = null;
  if (!speaker) return;
  showResult(msg, original, speaker);
}

function showResult(msg, original, speaker) {
  const source = state.source;
  hideProgress();
  const report = msg.report;
  report.rateKnown = source.rateKnown;
  const name = source.raw ? (isDosName(source.name.toUpperCase()) ? source.name.toUpperCase() : dosName(source.name, report.rate, '0'))
    : dosName(source.name, report.rate, state.levelText);
  state.result = { report, speaker, original, samples: msg.samples, lowClocks: msg.lowClocks, name,
    before: original.getChannelData(0), summaries: msg.summaries, summaryBlock: msg.summaryBlock };
  if (report.warning) showNote(`${source.name}: ${report.warning}; the page prepared what is there.`);

  $('file-name').textContent = source.raw ? `${source.name}, taken as it is` : `${source.name}, prepared for ${report.rate} Hz`;
  figuresTable(report, name);
  $('dos-command').textContent = `KLANGOR ${report.rate} ${name}`;
  $('copy').textContent = 'Copy';
  const link = $('download');
  if (link.href) URL.revokeObjectURL(link.href);
  if (source.raw) {
    link.hidden = true;
    link.removeAttribute('href');
  } else {
    link.hidden = false;
    link.href = URL.createObjectURL(new Blob([msg.samples], { type: 'application/octet-stream' }));
    link.download = name;
    link.textContent = `Download ${name}`;
  }
  $('result').hidden = false;
  setView(0, msg.samples.length);
  updatePlayer();
}

// ---- The waveforms ------------------------------------------------------------

// The three lanes share one view (the samples from `start` to `end`) and
// one play head. Where a pixel holds more samples than a summary block, the
// worker's summaries (the lowest and highest of each block) are drawn in
// place of the samples.
const view = { start: 0, end: 1 };
const MIN_VIEW_SAMPLES = 64;

function lanes() {
  const r = state.result;
  const { report } = r;
  return [
    { canvas: $('wave-before'), data: r.before, summary: r.summaries.before, min: -1, max: 1, what: 'The sound before' },
    { canvas: $('wave-after'), data: r.samples, summary: r.summaries.after, min: 0, max: 255, what: 'The sample values',
      band: { low: report.windowLow, high: report.windowHigh, label: `window ${report.windowLow} to ${report.windowHigh}` } },
    { canvas: $('pulses'), data: r.samples, map: r.lowClocks, summary: r.summaries.pulses, min: 0, max: report.period,
      what: 'The pulse widths', band: { low: report.pulseLow, high: report.pulseHigh, saturated: report.period,
        label: `${report.pulseLow} to ${report.pulseHigh} of ${report.period} clocks` } },
  ];
}

function setView(start, end) {
  const n = state.result.samples.length;
  const length = Math.min(n, Math.max(MIN_VIEW_SAMPLES, end - start));
  const from = Math.min(Math.max(0, start), n - length);
  view.start = from;
  view.end = from + length;
  const scroll = $('scroll');
  scroll.max = String(Math.max(0, n - length));
  scroll.value = String(from);
  scroll.disabled = length >= n;
  $('zoom-out').disabled = length >= n;
  $('zoom-in').disabled = length <= MIN_VIEW_SAMPLES;
  drawWaves();
}

function zoom(factor, at = (view.start + view.end) / 2) {
  const length = (view.end - view.start) * factor;
  const share = (at - view.start) / (view.end - view.start);
  setView(Math.round(at - share * length), Math.round(at - share * length + length));
}

function timeText(seconds) {
  return `${Math.floor(seconds / 60)}:${(seconds % 60).toFixed(1).padStart(4, '0')}`;
}

function drawWaves() {
  if (!state.result) return;
  const rate = state.result.report.rate;
  const shown = `from ${timeText(view.start / rate)} to ${timeText(view.end / rate)} of ${timeText(state.result.samples.length / rate)}`;
  for (const lane of lanes()) {
    drawLane(lane);
    lane.canvas.setAttribute('aria-label', `${lane.what}, ${shown}; the figures below give them in numbers`);
  }
  $('view-text').textContent = `Showing ${shown}`;
}

// The lowest and highest value of each pixel column of a lane.
function columns(lane, width) {
  const { data, map, summary } = lane;
  const block = state.result.summaryBlock;
  const out = new Float32Array(2 * width);
  const span = (view.end - view.start) / width;
  for (let x = 0; x < width; x++) {
    const from = view.start + span * x;
    const to = Math.max(Math.floor(from) + 1, Math.ceil(from + span));
    let lo = Infinity;
    let hi = -Infinity;
    if (span >= 2 * block) {
      for (let b = Math.floor(from / block); b < Math.ceil(to / block) && 2 * b < summary.length; b++) {
        lo = Math.min(lo, summary[2 * b]);
        hi = Math.max(hi, summary[2 * b + 1]);
      }
    } else {
      for (let i = Math.floor(from); i < to && i < data.length; i++) {
        const v = map ? map[data[i]] : data[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    }
    out[2 * x] = lo;
    out[2 * x + 1] = hi;
  }
  return out;
}

// A lane: `band` marks the window (and, for pulses, the width that
// saturates). The sound before is drawn from its own lowest to highest.
function drawLane(lane) {
  const canvas = lane.canvas;
  const g = canvas.getContext('2d');
  const w = canvas.width;
  const h = canvas.height;
  g.clearRect(0, 0, w, h);
  const values = columns(lane, w);
  let { min, max } = lane;
  if (!lane.band) {
    const s = lane.summary;
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 0; i < s.length; i++) {
      if (s[i] < lo) lo = s[i];
      if (s[i] > hi) hi = s[i];
    }
    if (hi > lo) [min, max] = [lo, hi];
  }
  const y = (v) => h - 4 - ((v - min) / (max - min)) * (h - 8);
  const band = lane.band;
  if (band) {
    g.fillStyle = 'rgba(31, 111, 139, 0.12)';
    g.fillRect(0, y(band.high), w, y(band.low) - y(band.high));
    g.strokeStyle = 'rgba(31, 111, 139, 0.5)';
    g.setLineDash([4, 4]);
    for (const v of [band.low, band.high]) {
      g.beginPath();
      g.moveTo(0, y(v) + 0.5);
      g.lineTo(w, y(v) + 0.5);
      g.stroke();
    }
    g.setLineDash([]);
    g.fillStyle = 'rgba(31, 111, 139, 0.9)';
    g.font = '12px system-ui, sans-serif';
    g.textAlign = 'right';
    g.fillText(band.label, w - 6, Math.max(12, y(band.high) - 3));
  }
  for (let x = 0; x < w; x++) {
    const lo = values[2 * x];
    const hi = values[2 * x + 1];
    if (lo === Infinity) continue;
    const outside = band && (band.saturated !== undefined ? hi >= band.saturated : lo < band.low || hi > band.high);
    g.fillStyle = outside ? '#b3261e' : '#1d2330';
    g.fillRect(x, y(hi), 1, Math.max(1, y(lo) - y(hi)));
  }
}

// The play head on every lane, where the sound heard is.
function drawHead(seconds) {
  const at = (seconds * state.result.report.rate - view.start) / (view.end - view.start);
  for (const head of document.querySelectorAll('.head')) {
    head.hidden = !(at >= 0 && at <= 1);
    head.style.left = `${(100 * at).toFixed(3)}%`;
  }
}

// A click on a lane plays from there.
function playFromClick(event) {
  if (!state.result) return;
  const box = event.currentTarget.getBoundingClientRect();
  const share = (event.clientX - box.left) / box.width;
  const sample = view.start + share * (view.end - view.start);
  stopNode();
  startAt(sample / state.result.report.rate);
}

function speakerWavName() {
  const base = state.source.name.replace(/\.[^.]*$/, '') || 'sound';
  return `${base}-${state.result.report.rate}-pc-speaker.wav`;
}

function saveFile(bytes, name, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([bytes], { type }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// ---- Hearing it -----------------------------------------------------------------

// One play position in seconds, whichever sound is heard.
const player = { context: null, analyser: null, node: null, which: 'speaker', playing: false, offset: 0, startedAt: 0 };

function currentBuffer() {
  return state.result ? state.result[player.which] : null;
}
function position() {
  return player.playing ? player.offset + player.context.currentTime - player.startedAt : player.offset;
}

function startAt(seconds) {
  const buffer = currentBuffer();
  if (!buffer) return;
  if (!player.context) {
    player.context = new AudioContext();
    player.analyser = player.context.createAnalyser();
    player.analyser.fftSize = 2048;
    player.analyser.connect(player.context.destination);
  }
  player.context.resume();
  const node = player.context.createBufferSource();
  node.buffer = buffer;
  node.connect(player.analyser);
  node.onended = () => {
    if (player.node !== node) return;
    player.node = null;
    player.playing = false;
    player.offset = 0;
    updatePlayer();
  };
  const at = Math.min(Math.max(0, seconds), buffer.duration);
  node.start(0, at);
  player.node = node;
  player.offset = at;
  player.startedAt = player.context.currentTime;
  player.playing = true;
  updatePlayer();
}

function stopNode() {
  if (player.node) {
    const node = player.node;
    player.node = null;
    node.onended = null;
    node.stop();
  }
}

function stopPlaying() {
  if (player.playing) player.offset = position();
  stopNode();
  player.playing = false;
  updatePlayer();
}

function choose(which) {
  const at = position();
  const playing = player.playing;
  stopNode();
  player.playing = false;
  player.which = which;
  player.offset = at;
  if (playing) startAt(at);
  updatePlayer();
}

function updatePlayer() {
  $('play').textContent = player.playing ? 'Pause' : 'Play';
  $('hear-original').setAttribute('aria-pressed', String(player.which === 'original'));
  $('hear-speaker').setAttribute('aria-pressed', String(player.which === 'speaker'));
}

const levelData = new Float32Array(2048);
function tick() {
  const buffer = currentBuffer();
  if (buffer && !$('result').hidden) {
    const at = Math.min(position(), buffer.duration);
    $('position').value = buffer.duration > 0 ? at / buffer.duration : 0;
    $('time').textContent = timeText(at);
    drawHead(at);
  }
  let level = 0;
  if (player.playing && player.analyser) {
    player.analyser.getFloatTimeDomainData(levelData);
    let sum = 0;
    for (const v of levelData) sum += v * v;
    level = Math.min(1, 3 * Math.sqrt(sum / levelData.length));
  }
  $('level').value = level;
  requestAnimationFrame(tick);
}

// ---- Wiring ---------------------------------------------------------------------

function wire() {
  $('choose').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', () => {
    takeFiles([...$('file').files]);
    $('file').value = '';
  });
  const drop = $('drop');
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    if (e.dataTransfer) takeFiles([...e.dataTransfer.files]);
  });
  document.querySelectorAll('button.rate').forEach((button) => button.addEventListener('click', () => {
    $('rate').value = button.dataset.rate;
    commitRate();
  }));
  // Checked when done with (Enter or leaving the field), never while typing.
  for (const [field, commit] of [['rate', commitRate], ['level-db', commitLevel]]) {
    $(field).addEventListener('change', commit);
    $(field).addEventListener('input', () => {
      $(field).classList.remove('invalid');
      $(field).removeAttribute('aria-invalid');
    });
  }
  $('pc').addEventListener('change', pcChosen);
  $('play').addEventListener('click', () => {
    if (player.playing) stopPlaying();
    else {
      const buffer = currentBuffer();
      startAt(buffer && player.offset >= buffer.duration ? 0 : player.offset);
    }
  });
  $('save-speaker').addEventListener('click', () => {
    if (!state.result) return;
    state.saveId++;
    spare().postMessage({ type: 'speaker-wav', id: state.saveId, samples: state.result.samples,
      rate: state.result.report.rate });
  });
  $('copy').addEventListener('click', async () => {
    const text = $('dos-command').textContent;
    try {
      await navigator.clipboard.writeText(text);
      $('copy').textContent = 'Copied';
    } catch (e) {
      // No clipboard for the page: the command is selected for the user to copy.
      getSelection().selectAllChildren($('dos-command'));
      $('copy').textContent = 'Selected: press Ctrl+C';
    }
  });
  $('hear-original').addEventListener('click', () => choose('original'));
  $('hear-speaker').addEventListener('click', () => choose('speaker'));
  $('position').addEventListener('input', () => {
    const buffer = currentBuffer();
    if (!buffer) return;
    const at = Number($('position').value) * buffer.duration;
    if (player.playing) {
      stopNode();
      startAt(at);
    } else player.offset = at;
  });
  for (const canvas of document.querySelectorAll('.lane canvas')) {
    canvas.addEventListener('click', playFromClick);
    // The wheel zooms about the pointer with Ctrl held, else scrolls.
    canvas.addEventListener('wheel', (e) => {
      if (!state.result) return;
      e.preventDefault();
      const box = canvas.getBoundingClientRect();
      const at = view.start + ((e.clientX - box.left) / box.width) * (view.end - view.start);
      if (e.ctrlKey) zoom(e.deltaY > 0 ? 1.25 : 0.8, at);
      else {
        const step = ((e.deltaX || e.deltaY) / box.width) * (view.end - view.start);
        setView(view.start + step, view.end + step);
      }
    }, { passive: false });
  }
  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('zoom-all').addEventListener('click', () => setView(0, state.result.samples.length));
  $('scroll').addEventListener('input', () => {
    const from = Number($('scroll').value);
    setView(from, from + (view.end - view.start));
  });
  if (typeof KlangorDisk !== 'undefined') KlangorDisk.wire({ result: () => state.result, showMessage });
}

// The last rate, level and PC, as the user left them.
function recallChoices() {
  const rate = recall(REMEMBERED.rate);
  if (rate) $('rate').value = rate;
  const level = recall(REMEMBERED.level);
  if (level) $('level-db').value = level;
}

fillPcChoice();
recallChoices();
wire();
spare();
requestAnimationFrame(tick);
// Offline once visited, and installable: the service worker serves the
// page from the build it kept, and when the browser finds a new build it
// is offered here; the page reloads into it only when the user says so
// (a reload in the middle of a job would lose it).
async function keepOffline() {
  const registration = await navigator.serviceWorker.register('sw.js', { updateViaCache: 'none' });
  let asked = false;
  const offer = (worker) => {
    $('update').hidden = false;
    $('take-update').onclick = () => {
      asked = true;
      worker.postMessage('take-over');
    };
  };
  navigator.serviceWorker.addEventListener('controllerchange', () => {
    if (asked) location.reload();
  });
  if (registration.waiting && navigator.serviceWorker.controller) offer(registration.waiting);
  registration.addEventListener('updatefound', () => {
    const worker = registration.installing;
    worker.addEventListener('statechange', () => {
      // A first visit's worker is no update: there was no page before it.
      if (worker.state === 'installed' && navigator.serviceWorker.controller) offer(worker);
    });
  });
}
if ('serviceWorker' in navigator && location.protocol !== 'file:') keepOffline();
