// A disk for the old PC: FAT12 floppy images of the sizes DOS formats,
// each holding KLANGOR.COM (the build's own), the sound or a part of it and
// a PLAY.BAT that plays what is on that disk.
//
// Written here rather than with a library: npm's FAT packages either work
// on an existing FAT16/FAT32 volume and cannot format one (fatfs), or bring
// a second WebAssembly module of a general file system (fatfs-wasm, one
// release and no named source) for what is, for a fresh disk with a few
// files in its root, a fixed layout of a boot sector, two tables and a
// directory. The layouts are DOS's own for these disks.
'use strict';

const KlangorDisk = (() => {
  const SECTOR = 512;
  // Bytes per sector 512, one reserved sector, two FATs.
  const FORMATS = {
    360: { sectors: 720, perCluster: 2, rootEntries: 112, media: 0xfd, perFat: 2, perTrack: 9, heads: 2 },
    720: { sectors: 1440, perCluster: 2, rootEntries: 112, media: 0xf9, perFat: 3, perTrack: 9, heads: 2 },
    1200: { sectors: 2400, perCluster: 1, rootEntries: 224, media: 0xf9, perFat: 7, perTrack: 15, heads: 2 },
    1440: { sectors: 2880, perCluster: 1, rootEntries: 224, media: 0xf0, perFat: 9, perTrack: 18, heads: 2 },
  };
  // At most this many disks: the parts are numbered in the extension.
  const MAX_DISKS = 99;

  // What the boot sector does if the PC is started from the disk: says so,
  // waits for a key and tries the next boot device (8086 code at 7C3E).
  const BOOT_CODE = [0x31, 0xc0, 0x8e, 0xd8, 0x31, 0xdb, 0xbe, 0x58, 0x7c, 0xac, 0x08, 0xc0, 0x74, 0x06,
    0xb4, 0x0e, 0xcd, 0x10, 0xeb, 0xf5, 0x31, 0xc0, 0xcd, 0x16, 0xcd, 0x19];
  const BOOT_TEXT = 'Not a system disk: start DOS, then run PLAY.BAT from this disk.\r\n\0';

  function layout(size) {
    const f = FORMATS[size];
    const rootSectors = (f.rootEntries * 32) / SECTOR;
    const dataStart = 1 + 2 * f.perFat + rootSectors;
    const clusters = Math.floor((f.sectors - dataStart) / f.perCluster);
    return { ...f, rootSectors, dataStart, clusters, clusterBytes: f.perCluster * SECTOR };
  }

  function clustersFor(bytes, l) {
    return Math.ceil(bytes / l.clusterBytes);
  }

  // The DOS date and time of `when`.
  function dosStamp(when) {
    const date = ((when.getFullYear() - 1980) << 9) | ((when.getMonth() + 1) << 5) | when.getDate();
    const time = (when.getHours() << 11) | (when.getMinutes() << 5) | (when.getSeconds() >> 1);
    return { date, time };
  }

  function name83(name) {
    const [base, ext = ''] = name.split('.');
    return (base.padEnd(8, ' ') + ext.padEnd(3, ' ')).slice(0, 11);
  }

  // One image: `files` ({ name, bytes }) in the root, in that order, with a
  // volume label. The caller has checked that they fit.
  function image(size, label, files, when = new Date()) {
    const l = layout(size);
    const disk = new Uint8Array(l.sectors * SECTOR);
    const view = new DataView(disk.buffer);
    const ascii = (at, text) => {
      for (let i = 0; i < text.length; i++) disk[at + i] = text.charCodeAt(i);
    };
    // Boot sector and its BIOS parameter block.
    disk.set([0xeb, 0x3c, 0x90], 0);
    ascii(3, 'KLANGOR ');
    view.setUint16(11, SECTOR, true);
    disk[13] = l.perCluster;
    view.setUint16(14, 1, true);
    disk[16] = 2;
    view.setUint16(17, l.rootEntries, true);
    view.setUint16(19, l.sectors, true);
    disk[21] = l.media;
    view.setUint16(22, l.perFat, true);
    view.setUint16(24, l.perTrack, true);
    view.setUint16(26, l.heads, true);
    disk[38] = 0x29;
    view.setUint32(39, (when.getTime() / 1000) >>> 0, true);
    ascii(43, label.padEnd(11, ' ').slice(0, 11));
    ascii(54, 'FAT12   ');
    disk.set(BOOT_CODE, 0x3e);
    ascii(0x3e + BOOT_CODE.length, BOOT_TEXT);
    disk[510] = 0x55;
    disk[511] = 0xaa;

    // The FAT: media byte, then each file's clusters in a chain.
    const fat = new Uint16Array(l.clusters + 2);
    fat[0] = 0xf00 | l.media;
    fat[1] = 0xfff;
    const stamp = dosStamp(when);
    const root = SECTOR * (1 + 2 * l.perFat);
    const entry = (index, name, attribute, cluster, bytes) => {
      const at = root + 32 * index;
      ascii(at, name);
      disk[at + 11] = attribute;
      view.setUint16(at + 22, stamp.time, true);
      view.setUint16(at + 24, stamp.date, true);
      view.setUint16(at + 26, cluster, true);
      view.setUint32(at + 28, bytes, true);
    };
    entry(0, label.padEnd(11, ' ').slice(0, 11), 0x08, 0, 0);
    let next = 2;
    files.forEach((file, i) => {
      const count = clustersFor(file.bytes.length, l);
      const first = count ? next : 0;
      for (let c = 0; c < count; c++) fat[next + c] = c + 1 < count ? next + c + 1 : 0xfff;
      disk.set(file.bytes, SECTOR * l.dataStart + (next - 2) * l.clusterBytes);
      next += count;
      entry(i + 1, name83(file.name), 0x20, first, file.bytes.length);
    });
    // Twelve bits an entry, two entries in three bytes; both copies alike.
    const table = new Uint8Array(l.perFat * SECTOR);
    for (let n = 0; n < fat.length; n++) {
      const at = Math.floor((3 * n) / 2);
      if (n % 2 === 0) {
        table[at] = fat[n] & 0xff;
        table[at + 1] = (table[at + 1] & 0xf0) | (fat[n] >> 8);
      } else {
        table[at] = (table[at] & 0x0f) | ((fat[n] & 0x0f) << 4);
        table[at + 1] = fat[n] >> 4;
      }
    }
    disk.set(table, SECTOR);
    disk.set(table, SECTOR * (1 + l.perFat));
    return disk;
  }

  function batchFile(lines) {
    return new TextEncoder().encode(lines.map((line) => `${line}\r\n`).join(''));
  }

  // The disks for a sample file `name` (8.3, .RAW) at `rate`: one when it
  // fits beside KLANGOR.COM and PLAY.BAT, else numbered parts (NAME.R01,
  // NAME.R02...) on as many disks, each with a PLAY.BAT for its part. Returns
  // { disks: [{ label, files }] } or { error }.
  function plan(size, klangor, samples, name, rate) {
    const l = layout(size);
    const base = name.replace(/\.[^.]*$/, '');
    const play = (part, count, file) => {
      const lines = ['@ECHO OFF', `REM ${file}: sound for KLANGOR at ${rate} Hz`];
      if (count > 1) lines.push(`ECHO Part ${part} of ${count}`);
      lines.push(`KLANGOR ${rate} ${file}`);
      if (part < count) lines.push(`ECHO Now put in disk ${part + 1} of ${count} and run PLAY.BAT from it.`);
      return batchFile(lines);
    };
    // Room for sound on a disk: what KLANGOR.COM and the longest PLAY.BAT
    // leave of its clusters.
    const longest = play(MAX_DISKS - 1, MAX_DISKS, `${base}.R99`).length;
    const room = (l.clusters - clustersFor(klangor.length, l) - clustersFor(longest, l)) * l.clusterBytes;
    const count = Math.max(1, Math.ceil(samples.length / room));
    if (count > MAX_DISKS) {
      return { error: `the sound needs ${count} disks of ${size} KB, more than the ${MAX_DISKS} this page ` +
        'numbers: choose a lower rate, a larger disk or a shorter sound' };
    }
    const disks = [];
    for (let d = 0; d < count; d++) {
      const file = count === 1 ? name : `${base}.R${String(d + 1).padStart(2, '0')}`;
      const part = samples.subarray(d * room, Math.min(samples.length, (d + 1) * room));
      disks.push({
        label: count === 1 ? 'KLANGOR' : `KLANGOR ${d + 1}`,
        files: [{ name: 'KLANGOR.COM', bytes: klangor }, { name: 'PLAY.BAT', bytes: play(d + 1, count, file) },
          { name: file, bytes: part }],
      });
    }
    return { disks };
  }

  // The page's part: the size chosen, KLANGOR.COM fetched once (the service
  // worker keeps it for offline use), one download per disk.
  function wire({ result, showMessage }) {
    let klangor = null;
    const getKlangor = async () => {
      if (!klangor) {
        const response = await fetch('KLANGOR.COM');
        if (!response.ok) throw new Error(`KLANGOR.COM could not be loaded (${response.status})`);
        klangor = new Uint8Array(await response.arrayBuffer());
      }
      return klangor;
    };
    const note = document.getElementById('disk-note');
    document.getElementById('make-disk').addEventListener('click', async () => {
      const r = result();
      if (!r) return;
      const size = Number(document.getElementById('disk-size').value);
      let com;
      try {
        com = await getKlangor();
      } catch (error) {
        showMessage(error.message);
        return;
      }
      const p = plan(size, com, r.samples, r.name, r.report.rate);
      if (p.error) {
        note.textContent = `No disk: ${p.error}.`;
        return;
      }
      const stem = r.name.replace(/\.[^.]*$/, '');
      const when = new Date();
      note.replaceChildren();
      if (p.disks.length === 1) {
        note.textContent = `${stem}.IMG: KLANGOR.COM, ${r.name} and PLAY.BAT; on the PC, run PLAY.BAT from the disk.`;
        save(image(size, p.disks[0].label, p.disks[0].files, when), `${stem}.IMG`);
        return;
      }
      // Too long for one disk: a link for each, the first one saved now.
      note.append(`The sound takes ${p.disks.length} disks; each plays its part with its PLAY.BAT:`);
      p.disks.forEach((disk, d) => {
        const link = document.createElement('a');
        const fileName = `${stem}-${d + 1}.IMG`;
        link.textContent = ` disk ${d + 1}`;
        link.href = '#';
        link.addEventListener('click', (e) => {
          e.preventDefault();
          save(image(size, disk.label, disk.files, when), fileName);
        });
        note.append(link);
      });
      save(image(size, p.disks[0].label, p.disks[0].files, when), `${stem}-1.IMG`);
    });
  }

  function save(bytes, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  return { FORMATS, image, plan, wire };
})();
