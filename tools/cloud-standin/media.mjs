// The pictures the hall's exams point at, made here so that the stand-in needs no files:
// small real PNGs, one SVG (a type the host may refuse) and one PNG served without an
// extension in its URL, so the content type has to name it.
import zlib from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGB picture of `size` pixels square: a background with a darker diagonal band, so
// two pictures of different colours never share their bytes. Level 0 stores the pixels
// unpacked, so the file's size follows the picture's.
export function png(size, [r, g, b], level = zlib.constants.Z_DEFAULT_COMPRESSION) {
  const rows = [];
  for (let y = 0; y < size; y += 1) {
    const row = Buffer.alloc(1 + size * 3);
    for (let x = 0; x < size; x += 1) {
      const band = Math.abs(x - y) < size / 6;
      row[1 + x * 3] = band ? r >> 1 : r;
      row[2 + x * 3] = band ? g >> 1 : g;
      row[3 + x * 3] = band ? b >> 1 : b;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
<circle cx="32" cy="32" r="26" fill="#3a7d44"/><text x="32" y="38" font-size="16" text-anchor="middle" fill="#fff">cell</text>
</svg>
`;

const PICTURES = {
  'greenfield-logo.png': [96, [32, 96, 64]],
  'triangle.png': [48, [200, 120, 40]],
  'circuit.png': [64, [60, 60, 160]],
  'torso.png': [96, [230, 190, 170]],
  'map.png': [64, [90, 160, 210]],
  'cell.png': [32, [120, 200, 90]],
  'leaf.png': [32, [40, 150, 60]],
  'plant-root.png': [32, [140, 100, 60]],
  'plant-stem.png': [32, [100, 170, 80]],
  'plant-leaf.png': [32, [60, 190, 70]],
  'avatar-1.png': [24, [210, 80, 80]],
  'avatar-2.png': [24, [80, 140, 210]],
  'avatar-3.png': [24, [220, 170, 60]],
  'avatar-4.png': [24, [130, 90, 180]],
};

// name -> {type, bytes}; looked up by the path after /media/.
export function mediaCatalogue() {
  const files = new Map();
  for (const [name, [size, colour]] of Object.entries(PICTURES)) {
    files.set(name, { type: 'image/png', bytes: png(size, colour) });
  }
  files.set('diagram.svg', { type: 'image/svg+xml', bytes: Buffer.from(SVG) });
  files.set('chart', { type: 'image/png', bytes: png(40, [250, 250, 250]) });
  return files;
}

// /media/big-N.png?kb=K, for timing downloads with pictures of a realistic size: a PNG of
// about K KiB (1 to 4096, default 200), its colour from N so no two share their bytes.
export const BIG_NAME = /^big-(\d{1,6})\.png$/;

export function bigPng(n, kb) {
  const side = Math.max(1, Math.round(Math.sqrt((kb * 1024) / 3)));
  const colour = [(n * 37) % 256, (n * 91 + 64) % 256, (n * 53 + 128) % 256];
  return png(side, colour, 0);
}
