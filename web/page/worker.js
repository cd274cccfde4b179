// The page's worker: the WebAssembly module (the preparation and the
// speaker renderer) and every computation that takes longer than a moment,
// so that the page stays responsive with a long song.
'use strict';

importScripts('klangor-web.js');

const INPUT_PATH = '/input';
const DECODED_PATH = '/decoded.wav';
// Results of klangor_read, klangor_encode and klangor_take_samples.
const DONE = 0;
const NOT_SOUND = 1;

// Progress is reported in stages, each a share of the bar.
let stage = { name: '', from: 0, to: 1 };
let lastPosted = -1;
function progress(fraction) {
  const value = stage.from + (stage.to - stage.from) * Math.min(1, Math.max(0, fraction));
  if (value - lastPosted < 0.005 && fraction < 1) return;
  lastPosted = value;
  postMessage({ type: 'progress', stage: stage.name, value });
}
function beginStage(name, from, to) {
  stage = { name, from, to };
  lastPosted = -1;
  progress(0);
}

const ready = createKlangor({ onProgress: progress });
let M = null;
let api = null;
ready.then((module) => {
  M = module;
  api = {
    rate: M.cwrap('klangor_rate', 'number', ['string']),
    level: M.cwrap('klangor_level', 'number', ['string']),
    limits: M.cwrap('klangor_limits', 'string', []),
    checkLength: M.cwrap('klangor_check_length', 'string', ['number', 'number', 'number']),
    writeSound: M.cwrap('klangor_write_sound', 'boolean', ['string', 'number', 'number', 'number', 'number']),
    read: M.cwrap('klangor_read', 'number', ['string', 'number']),
    encode: M.cwrap('klangor_encode', 'number', ['number']),
    takeSamples: M.cwrap('klangor_take_samples', 'number', ['number', 'number', 'number']),
    message: M.cwrap('klangor_message', 'string', []),
    report: M.cwrap('klangor_report', 'string', []),
    samples: M.cwrap('klangor_samples', 'number', []),
    sampleCount: M.cwrap('klangor_sample_count', 'number', []),
    lowClocks: M.cwrap('klangor_low_clocks', 'number', []),
    envelope: M.cwrap('klangor_envelope', 'number', ['number']),
    envelopeData: M.cwrap('klangor_envelope_data', 'number', []),
    renderSpeaker: M.cwrap('klangor_render_speaker', 'number', []),
    speaker: M.cwrap('klangor_speaker', 'number', []),
    writeSpeaker: M.cwrap('klangor_write_speaker', 'string', ['string']),
  };
  postMessage({ type: 'ready', limits: JSON.parse(api.limits()) });
});

// Reading the file moves the progress bar, since the preparation reads it
// as it resamples.
function watchReads(path) {
  const node = M.FS.lookupPath(path).node;
  const ops = node.stream_ops;
  const size = M.FS.stat(path).size;
  node.stream_ops = Object.assign({}, ops, {
    read(stream, buffer, offset, length, position) {
      const n = ops.read(stream, buffer, offset, length, position);
      progress((position + n) / size);
      return n;
    },
  });
}

function removeFile(path) {
  try {
    M.FS.unlink(path);
  } catch (e) {
    // not there
  }
}

// Pulse widths in timer clocks, lowest and highest per column.
function pulseEnvelope(samples, lowClocks, columns) {
  const out = new Float32Array(2 * columns);
  const n = samples.length;
  for (let c = 0; c < columns; c++) {
    const from = Math.floor((n * c) / columns);
    const to = Math.max(from + 1, Math.floor((n * (c + 1)) / columns));
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = from; i < to && i < n; i++) {
      const v = lowClocks[samples[i]];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    out[2 * c] = lo;
    out[2 * c + 1] = hi;
  }
  return out;
}

function envelope(which) {
  const columns = api.envelope(which);
  if (columns === 0) return null;
  return new Float32Array(M.HEAPF32.buffer, api.envelopeData(), 2 * columns).slice();
}

// The job is in the module: hands its results to the page.
function finish(job, decodedByBrowser = false) {
  const report = JSON.parse(api.report());
  report.decodedByBrowser = decodedByBrowser;
  const count = api.sampleCount();
  const samples = new Uint8Array(M.HEAPU8.buffer, api.samples(), count).slice();
  const lowClocks = new Uint32Array(M.HEAPU32.buffer, api.lowClocks(), 256).slice();
  const before = envelope(0);
  const after = envelope(1);
  const pulses = pulseEnvelope(samples, lowClocks, after ? after.length / 2 : 2048);
  beginStage('Rendering the PC speaker', 0.85, 1);
  const frames = api.renderSpeaker();
  const rendered = new Int16Array(M.HEAP16.buffer, api.speaker(), frames);
  const speaker = new Float32Array(frames);
  for (let i = 0; i < frames; i++) speaker[i] = rendered[i] / 32768;
  // A sample file's original is its samples as a sound card plays them.
  let original = null;
  if (!report.prepared) {
    original = new Float32Array(count);
    for (let i = 0; i < count; i++) original[i] = (samples[i] - 128) / 128;
  }
  const transfer = [samples.buffer, speaker.buffer];
  if (original) transfer.push(original.buffer);
  postMessage({ type: 'done', id: job.id, report, samples, lowClocks, before, after, pulses, speaker, original },
    transfer);
}

// The sound read, made into samples: the slow part, the search for each
// pulse's width.
function encode(job, decodedByBrowser = false) {
  beginStage('Choosing the pulse widths', 0.3, 0.85);
  if (api.encode(job.level) !== DONE) return fail(job, api.message());
  finish(job, decodedByBrowser);
}

function fail(job, message) {
  postMessage({ type: 'error', id: job.id, message });
}

let pending = null;

const handlers = {
  rate(msg) {
    postMessage({ type: 'rate', id: msg.id, text: msg.text, rate: api.rate(msg.text) });
  },
  level(msg) {
    postMessage({ type: 'level', id: msg.id, text: msg.text, level: api.level(msg.text) });
  },

  // A sound file to prepare for a rate and a level.
  prepare(msg) {
    removeFile(DECODED_PATH);
    M.FS.writeFile(INPUT_PATH, new Uint8Array(msg.bytes));
    watchReads(INPUT_PATH);
    beginStage('Reading and resampling', 0, 0.3);
    const result = api.read(INPUT_PATH, msg.rate);
    if (result === NOT_SOUND) {
      // Not a file libsndfile reads: the page decodes it with the browser.
      pending = msg;
      postMessage({ type: 'need-decoded', id: msg.id, why: api.message() });
      return;
    }
    if (result !== DONE) return fail(msg, api.message());
    encode(msg);
  },

  // The browser's decoding of a file libsndfile does not read.
  decoded(msg) {
    const job = pending;
    pending = null;
    if (!job || job.id !== msg.id) return;
    removeFile(INPUT_PATH);
    const frames = msg.channels[0].length;
    // The decoded sound goes into the module as a WAV file of floats.
    const tooLong = api.checkLength(frames / msg.sampleRate, job.rate, frames * msg.channels.length * 4);
    if (tooLong) return fail(job, tooLong);
    const bytes = frames * msg.channels.length * 4;
    const planar = M._malloc(bytes);
    if (!planar) return fail(job, 'not enough memory for the decoded sound');
    msg.channels.forEach((data, c) => M.HEAPF32.set(data, planar / 4 + c * frames));
    const written = api.writeSound(DECODED_PATH, planar, msg.channels.length, frames, msg.sampleRate);
    M._free(planar);
    if (!written) return fail(job, 'not enough memory for the decoded sound');
    watchReads(DECODED_PATH);
    beginStage('Resampling', 0.1, 0.3);
    const result = api.read(DECODED_PATH, job.rate);
    if (result !== DONE) return fail(job, api.message());
    encode(job, true);
  },

  // An existing sample file, taken as it is for a rate.
  samples(msg) {
    const bytes = new Uint8Array(msg.bytes);
    const pointer = M._malloc(Math.max(1, bytes.length));
    if (!pointer) return fail(msg, 'not enough memory for this file');
    M.HEAPU8.set(bytes, pointer);
    const result = api.takeSamples(pointer, bytes.length, msg.rate);
    M._free(pointer);
    if (result !== DONE) return fail(msg, api.message());
    finish(msg);
  },
};

// The PC speaker's sound of the last job as a WAV file.
handlers['speaker-wav'] = (msg) => {
  const path = '/speaker.wav';
  const error = api.writeSpeaker(path);
  if (error) return fail(msg, error);
  const bytes = M.FS.readFile(path);
  removeFile(path);
  postMessage({ type: 'speaker-wav', id: msg.id, bytes }, [bytes.buffer]);
};

onmessage = async (event) => {
  await ready;
  const msg = event.data;
  try {
    handlers[msg.type](msg);
  } catch (error) {
    // The module gives up (aborts) when memory runs out; the page starts a
    // new worker after this.
    postMessage({ type: 'crashed', id: msg.id, message: String(error && error.message ? error.message : error) });
  }
};
