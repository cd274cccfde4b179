// The page's worker: the WebAssembly module (the preparation and the
// speaker renderer) and every computation that takes longer than a moment,
// so that the page stays responsive with a long song.
//
// A worker does one job and is then let go: the page cancels a job by
// ending its worker, and the module's memory, which WebAssembly never gives
// back, goes with it. Between jobs a worker answers the page's questions
// (is this a rate, a level) and writes the speaker's sound on request.
'use strict';

importScripts('klangor-web.js');

// The file the user chose is read where it lies, a slice at a time as the
// preparation asks for it (Emscripten's WORKERFS over the File): never
// copied whole into this worker or the module.
const INPUT_DIR = '/chosen';
const INPUT_PATH = `${INPUT_DIR}/input`;
const DECODED_PATH = '/decoded.wav';
// Results of klangor_read, klangor_encode and klangor_take_samples, as the
// module names them (klangor_results) once it is ready.
let DONE = null;
let NOT_SOUND = null;
// The waveforms are drawn from the lowest and highest value of each block
// of this many samples once the view holds more samples than pixels.
const SUMMARY_BLOCK = 256;
// A sample file is read into the module in slices of this size.
const SLICE_BYTES = 1 << 22;

// Progress is reported in stages, each a share of the bar.
let stage = { name: '', from: 0, to: 1 };
let lastPosted = -1;
let jobId = 0;
function progress(fraction) {
  const value = stage.from + (stage.to - stage.from) * Math.min(1, Math.max(0, fraction));
  if (value - lastPosted < 0.005 && fraction < 1) return;
  lastPosted = value;
  postMessage({ type: 'progress', id: jobId, stage: stage.name, value });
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
    read: M.cwrap('klangor_read', 'number', ['string', 'number', 'number']),
    encode: M.cwrap('klangor_encode', 'number', ['number']),
    takeSamples: M.cwrap('klangor_take_samples', 'number', ['number', 'number', 'number']),
    message: M.cwrap('klangor_message', 'string', []),
    warning: M.cwrap('klangor_warning', 'string', []),
    report: M.cwrap('klangor_report', 'string', []),
    samples: M.cwrap('klangor_samples', 'number', []),
    sampleCount: M.cwrap('klangor_sample_count', 'number', []),
    before: M.cwrap('klangor_before', 'number', []),
    beforeCount: M.cwrap('klangor_before_count', 'number', []),
    lowClocks: M.cwrap('klangor_low_clocks', 'number', []),
    renderSpeaker: M.cwrap('klangor_render_speaker', 'number', []),
    speaker: M.cwrap('klangor_speaker', 'number', []),
    writeSpeaker: M.cwrap('klangor_write_speaker', 'string', ['string']),
  };
  ({ done: DONE, notSound: NOT_SOUND } = JSON.parse(M.cwrap('klangor_results', 'string', [])()));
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

// The chosen file as INPUT_PATH, read in place.
function mountChosen(file) {
  M.FS.mkdir(INPUT_DIR);
  M.FS.mount(M.FS.filesystems.WORKERFS, { blobs: [{ name: 'input', data: file }] }, INPUT_DIR);
}

// The lowest and highest value of each SUMMARY_BLOCK values of `data`,
// mapped through `map` (an array indexed by value) when given.
function summary(data, map) {
  const blocks = Math.ceil(data.length / SUMMARY_BLOCK);
  const out = new Float32Array(2 * blocks);
  for (let b = 0; b < blocks; b++) {
    let lo = Infinity;
    let hi = -Infinity;
    const end = Math.min(data.length, (b + 1) * SUMMARY_BLOCK);
    for (let i = b * SUMMARY_BLOCK; i < end; i++) {
      const v = map ? map[data[i]] : data[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    out[2 * b] = lo;
    out[2 * b + 1] = hi;
  }
  return out;
}

// The job is in the module: hands its results to the page, every large
// block moved (transferred), not copied.
function finish(job, decodedByBrowser = false) {
  const report = JSON.parse(api.report());
  report.decodedByBrowser = decodedByBrowser;
  report.warning = api.warning();
  const count = api.sampleCount();
  const samples = new Uint8Array(M.HEAPU8.buffer, api.samples(), count).slice();
  const lowClocks = new Uint32Array(M.HEAPU32.buffer, api.lowClocks(), 256).slice();
  // What "Original" plays: the sound at the play rate before it was made
  // into samples; for a sample file, its samples as a sound card plays them.
  let original;
  if (report.prepared) {
    original = new Float32Array(M.HEAPF32.buffer, api.before(), api.beforeCount()).slice();
  } else {
    original = new Float32Array(count);
    for (let i = 0; i < count; i++) original[i] = (samples[i] - 128) / 128;
  }
  const summaries = { before: summary(original), after: summary(samples), pulses: summary(samples, lowClocks) };
  beginStage('Rendering the PC speaker', 0.85, 1);
  const frames = api.renderSpeaker();
  // As the renderer made it, 16 bits a sample: the page makes it floats as
  // it fills its AudioBuffer.
  const speaker = new Int16Array(M.HEAP16.buffer, api.speaker(), frames).slice();
  const transfer = [samples.buffer, speaker.buffer, original.buffer, summaries.before.buffer,
    summaries.after.buffer, summaries.pulses.buffer];
  postMessage({ type: 'done', id: job.id, report, samples, lowClocks, original, summaries, speaker,
    summaryBlock: SUMMARY_BLOCK }, transfer);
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

// A sample file's bytes into the module, a slice at a time: a pointer to
// them, 0 when the module has no room, -1 when it is too long.
function readSamples(file, rate) {
  if (api.checkLength(file.size / rate, rate, file.size)) return -1;
  const pointer = M._malloc(Math.max(1, file.size));
  if (!pointer) return 0;
  const reader = new FileReaderSync();
  for (let at = 0; at < file.size; at += SLICE_BYTES) {
    const slice = reader.readAsArrayBuffer(file.slice(at, at + SLICE_BYTES));
    M.HEAPU8.set(new Uint8Array(slice), pointer + at);
    progress((at + slice.byteLength) / file.size);
  }
  return pointer;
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
    jobId = msg.id;
    mountChosen(msg.file);
    watchReads(INPUT_PATH);
    beginStage('Reading and resampling', 0, 0.3);
    const result = api.read(INPUT_PATH, msg.rate, 0);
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
    const frames = msg.channels[0].length;
    const bytes = frames * msg.channels.length * 4;
    // The decoded sound goes into the module as a WAV file of floats, which
    // is then in memory beside the sound read from it.
    const tooLong = api.checkLength(frames / msg.sampleRate, job.rate, 2 * bytes);
    if (tooLong) return fail(job, tooLong);
    const planar = M._malloc(bytes);
    if (!planar) return fail(job, 'not enough memory for the decoded sound');
    const channels = msg.channels.length;
    msg.channels.forEach((data, c) => M.HEAPF32.set(data, planar / 4 + c * frames));
    msg.channels = null;
    const written = api.writeSound(DECODED_PATH, planar, channels, frames, msg.sampleRate);
    M._free(planar);
    if (!written) return fail(job, 'not enough memory for the decoded sound');
    watchReads(DECODED_PATH);
    beginStage('Resampling', 0.1, 0.3);
    const result = api.read(DECODED_PATH, job.rate, msg.fileRate || 0);
    if (result !== DONE) return fail(job, api.message());
    encode(job, true);
  },

  // An existing sample file, taken as it is for a rate.
  samples(msg) {
    jobId = msg.id;
    beginStage('Reading', 0, 0.3);
    const pointer = readSamples(msg.file, msg.rate);
    if (pointer <= 0) {
      return fail(msg, pointer < 0 ? api.checkLength(msg.file.size / msg.rate, msg.rate, msg.file.size)
        : 'not enough memory for this file');
    }
    const result = api.takeSamples(pointer, msg.file.size, msg.rate);
    M._free(pointer);
    if (result !== DONE) return fail(msg, api.message());
    finish(msg);
  },

  // The PC speaker's sound of samples at a rate as a WAV file, rendered
  // anew: the job's worker, and its memory, are gone by then.
  'speaker-wav'(msg) {
    const pointer = M._malloc(Math.max(1, msg.samples.length));
    if (!pointer) return fail(msg, 'not enough memory for the speaker\'s sound');
    M.HEAPU8.set(msg.samples, pointer);
    const result = api.takeSamples(pointer, msg.samples.length, msg.rate);
    M._free(pointer);
    if (result !== DONE) return fail(msg, api.message());
    api.renderSpeaker();
    const path = '/speaker.wav';
    const error = api.writeSpeaker(path);
    if (error) return fail(msg, error);
    const bytes = M.FS.readFile(path);
    M.FS.unlink(path);
    postMessage({ type: 'speaker-wav', id: msg.id, bytes }, [bytes.buffer]);
  },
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
