// The page: files in, rate checked, the worker's results shown, the original
// and the PC speaker's sound played with one position between them.
'use strict';

const $ = (id) => document.getElementById(id);

// The renderer's output rate (the speaker's sound comes at this rate).
const SPEAKER_RATE_HZ = 48000;
// Sound that only the browser decodes is decoded at this rate.
const DECODE_RATE_HZ = 48000;

const state = {
  worker: null,
  limits: null,
  rate: 0, // the play rate KLANGOR would take, or 0
  level: 0, // dB from the peaks, as klangor-prep's --level
  source: null, // { name, bytes, raw, decoded }
  jobId: 0,
  rateCheck: 0,
  levelCheck: 0,
  result: null,
};

// ---- Messages and progress ---------------------------------------------------

// One message at a time; `about` says what it is about ('rate' or 'file'),
// so that a good rate takes back only a message about the rate.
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
function showProgress(stage, value) {
  $('status').hidden = false;
  $('stage').textContent = stage;
  $('progress').value = value;
}
function hideProgress() {
  $('status').hidden = true;
}

// ---- The worker ----------------------------------------------------------------

function startWorker() {
  const worker = new Worker('worker.js');
  worker.onmessage = (event) => onWorkerMessage(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    workerLost(event.message || 'the page could not start its worker');
  };
  state.worker = worker;
}

// The worker's module gave up (out of memory, as a rule): a new one takes
// its place, and the page goes on.
function workerLost(why) {
  state.worker.terminate();
  hideProgress();
  if (state.source) showMessage(`${state.source.name}: the page ran out of memory preparing it (${why})`);
  else showMessage(`The page's worker stopped (${why})`);
  // The file is let go, so that the new worker does not take it on again.
  state.source = null;
  state.result = null;
  state.limits = null;
  state.jobId++;
  startWorker();
}

function onWorkerMessage(msg) {
  switch (msg.type) {
    case 'ready':
      state.limits = msg.limits;
      checkRate();
      break;
    case 'rate':
      if (msg.id === state.rateCheck) rateChecked(msg.text, msg.rate);
      break;
    case 'level':
      if (msg.id === state.levelCheck) levelChecked(msg.text, msg.level);
      break;
    case 'progress':
      if (state.jobId) showProgress(msg.stage, msg.value);
      break;
    case 'need-decoded':
      if (msg.id === state.jobId) decodeForWorker(msg.id, msg.why);
      break;
    case 'done':
      if (msg.id === state.jobId) showResult(msg);
      break;
    case 'error':
      if (msg.id === state.jobId) {
        hideProgress();
        showMessage(`${state.source.name}: ${msg.message}`);
      }
      break;
    case 'speaker-wav':
      if (msg.id === state.jobId) saveFile(msg.bytes, speakerWavName(), 'audio/wav');
      break;
    case 'crashed':
      workerLost(msg.message);
      break;
  }
}

// ---- The rate -----------------------------------------------------------------

// KLANGOR's own rule, in the worker: the answer comes back in rateChecked.
function checkRate() {
  if (!state.limits) return;
  state.rateCheck++;
  state.worker.postMessage({ type: 'rate', id: state.rateCheck, text: $('rate').value });
}

function rateChecked(text, rate) {
  const field = $('rate');
  document.querySelectorAll('button.rate').forEach((b) => b.classList.toggle('chosen', Number(b.dataset.rate) === rate));
  if (rate === 0) {
    const { min, max, invalid } = state.limits;
    field.classList.add('invalid');
    state.rate = 0;
    showMessage(`${invalid}: "${text}" is not a rate KLANGOR takes; it plays a whole number of Hz ` +
      `from ${min} to ${max}, written in digits only.`, 'rate');
    return;
  }
  field.classList.remove('invalid');
  const changed = rate !== state.rate;
  state.rate = rate;
  clearMessage('rate');
  if (changed || !state.result) runJob();
}

// ---- The level ----------------------------------------------------------------

// klangor-prep's --level, by its own rule in the worker: the answer comes
// back in levelChecked (NaN for a level it refuses). A prepared sound on
// show is of the level before: it steps aside until the answer.
function checkLevel() {
  if (!state.limits) return;
  state.levelCheck++;
  if (state.result && !state.source.raw) {
    $('result').hidden = true;
    showProgress('Checking the level', 0);
  }
  state.worker.postMessage({ type: 'level', id: state.levelCheck, text: $('level-db').value });
}

function levelChecked(text, level) {
  const field = $('level-db');
  const refused = Number.isNaN(level);
  if ((refused || level === state.level) && state.result) {
    hideProgress();
    $('result').hidden = false;
  }
  if (refused) {
    const { levelMin, levelMax } = state.limits;
    field.classList.add('invalid');
    showMessage(`The level must be a number of dB from ${levelMin} to ${levelMax}, not "${text}".`, 'level');
    return;
  }
  field.classList.remove('invalid');
  clearMessage('level');
  if (level === state.level) return;
  state.level = level;
  // A sample file is taken as it is: the level is for sound to prepare.
  if (state.source && !state.source.raw) runJob();
}

// ---- Files in -----------------------------------------------------------------

function isSampleFile(name) {
  return /\.raw$/i.test(name);
}

async function takeFile(file) {
  clearMessage();
  stopPlaying();
  const bytes = await file.arrayBuffer();
  if (bytes.byteLength === 0) {
    state.source = null;
    state.jobId++;
    hideProgress();
    $('result').hidden = true;
    showMessage(`${file.name}: the file is empty; there is no sound in it`);
    return;
  }
  state.source = { name: file.name, bytes, raw: isSampleFile(file.name), decoded: null };
  state.result = null;
  runJob();
}

function runJob() {
  const source = state.source;
  if (!source || !state.rate || !state.limits) return;
  stopPlaying();
  $('result').hidden = true;
  state.result = null;
  const id = ++state.jobId;
  showProgress('Starting', 0);
  const type = source.raw ? 'samples' : 'prepare';
  state.worker.postMessage({ type, id, rate: state.rate, level: state.level, name: source.name,
    bytes: source.bytes.slice(0) });
}

// The browser's own decoder, once per file: for files libsndfile does not
// read, and for hearing the original.
function decodeWithBrowser(source) {
  if (!source.decoded) {
    const context = new OfflineAudioContext(1, 1, DECODE_RATE_HZ);
    source.decoded = context.decodeAudioData(source.bytes.slice(0)).then(
      (buffer) => ({ buffer }),
      (error) => ({ error: error && error.message ? error.message : String(error) }),
    );
  }
  return source.decoded;
}

async function decodeForWorker(id, why) {
  const source = state.source;
  showProgress('Decoding', 0.05);
  const { buffer } = await decodeWithBrowser(source);
  if (id !== state.jobId) return;
  if (!buffer) {
    hideProgress();
    showMessage(`${source.name}: not a sound file the page can read (${why})`);
    return;
  }
  const channels = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c).slice());
  state.worker.postMessage({ type: 'decoded', id, channels, sampleRate: buffer.sampleRate },
    channels.map((data) => data.buffer));
}

// ---- The result -----------------------------------------------------------------

// An 8.3 name for the sample file: the sound's name and the rate in kHz,
// VOICE11K.RAW for voice.wav at 11025 Hz.
function dosName(fileName, rate) {
  const suffix = `${Math.floor(rate / 1000)}K`;
  const base = fileName.replace(/\.[^.]*$/, '').toUpperCase().replace(/[^A-Z0-9]/g, '') || 'SOUND';
  return `${base.slice(0, 8 - suffix.length)}${suffix}.RAW`;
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
    rows.push(['Source', `${r.sourceRate} Hz, ${r.sourceChannels} channel${r.sourceChannels === 1 ? '' : 's'}` +
      (r.decodedByBrowser ? ', as the browser decoded it' : '')]);
  }
  const table = $('figures');
  table.replaceChildren();
  for (const [label, text] of rows) {
    const tr = table.insertRow();
    const th = document.createElement('th');
    th.textContent = label;
    tr.appendChild(th);
    tr.insertCell().textContent = text;
  }
}

function showResult(msg) {
  const source = state.source;
  hideProgress();
  const report = msg.report;
  const speaker = new AudioBuffer({ length: Math.max(1, msg.speaker.length), numberOfChannels: 1, sampleRate: SPEAKER_RATE_HZ });
  speaker.copyToChannel(msg.speaker, 0);
  state.result = { report, speaker, original: null, samples: msg.samples };

  const name = source.raw ? (isDosName(source.name.toUpperCase()) ? source.name.toUpperCase() : dosName(source.name, report.rate))
    : dosName(source.name, report.rate);
  $('file-name').textContent = source.raw ? `${source.name}, taken as it is` : `${source.name}, prepared for ${report.rate} Hz`;
  figuresTable(report, name);
  $('dos-command').textContent = `KLANGOR ${report.rate} ${name}`;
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
  drawWave($('wave-before'), msg.before, -1, 1, null);
  drawWave($('wave-after'), msg.after, 0, 255, { low: report.windowLow, high: report.windowHigh,
    label: `window ${report.windowLow} to ${report.windowHigh}` });
  drawWave($('pulses'), msg.pulses, 0, report.period, { low: report.pulseLow, high: report.pulseHigh,
    saturated: report.period, label: `${report.pulseLow} to ${report.pulseHigh} of ${report.period} clocks` });
  $('wave-before').parentElement.hidden = !msg.before;
  $('result').hidden = false;

  // The original: the samples themselves for a sample file, else the
  // browser's decoding of the file.
  setOriginal(null, '');
  if (msg.original) {
    const original = new AudioBuffer({ length: msg.original.length, numberOfChannels: 1, sampleRate: report.rate });
    original.copyToChannel(msg.original, 0);
    setOriginal(original, '');
  } else {
    const id = state.jobId;
    decodeWithBrowser(source).then(({ buffer }) => {
      if (id !== state.jobId) return;
      setOriginal(buffer || null, buffer ? '' : 'This browser cannot play the file itself; you hear the PC speaker only.');
    });
  }
  updatePlayer();
}

function setOriginal(buffer, note) {
  state.result.original = buffer;
  $('hear-original').disabled = !buffer;
  $('original-note').hidden = !note;
  $('original-note').textContent = note;
  if (!buffer && player.which === 'original') choose('speaker');
}

// A waveform as the lowest and highest value per column; `band` marks the
// window (and, for pulses, the width that saturates).
function drawWave(canvas, envelope, min, max, band) {
  const g = canvas.getContext('2d');
  const w = canvas.width;
  const h = canvas.height;
  g.clearRect(0, 0, w, h);
  if (!envelope) return;
  const y = (v) => h - 4 - ((v - min) / (max - min)) * (h - 8);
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
  const columns = envelope.length / 2;
  for (let c = 0; c < columns; c++) {
    const lo = envelope[2 * c];
    const hi = envelope[2 * c + 1];
    const outside = band && (band.saturated !== undefined ? hi >= band.saturated : lo < band.low || hi > band.high);
    g.fillStyle = outside ? '#b3261e' : '#1d2330';
    const x = Math.floor((c * w) / columns);
    g.fillRect(x, y(hi), Math.max(1, Math.floor(((c + 1) * w) / columns) - x), Math.max(1, y(lo) - y(hi)));
  }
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
    $('time').textContent = `${Math.floor(at / 60)}:${(at % 60).toFixed(1).padStart(4, '0')}`;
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
  $('file').addEventListener('change', () => {
    if ($('file').files.length) takeFile($('file').files[0]);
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
    if (e.dataTransfer && e.dataTransfer.files.length) takeFile(e.dataTransfer.files[0]);
  });
  drop.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') $('file').click();
  });
  document.querySelectorAll('button.rate').forEach((button) => button.addEventListener('click', () => {
    $('rate').value = button.dataset.rate;
    clearMessage();
    checkRate();
  }));
  $('rate').addEventListener('input', () => {
    clearMessage();
    checkRate();
  });
  $('level-db').addEventListener('change', checkLevel);
  $('play').addEventListener('click', () => {
    if (player.playing) stopPlaying();
    else {
      const buffer = currentBuffer();
      startAt(buffer && player.offset >= buffer.duration ? 0 : player.offset);
    }
  });
  $('save-speaker').addEventListener('click', () => {
    if (state.result) state.worker.postMessage({ type: 'speaker-wav', id: state.jobId });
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
}

wire();
startWorker();
requestAnimationFrame(tick);
