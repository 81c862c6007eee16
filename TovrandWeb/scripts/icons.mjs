// The app's icon, drawn from one set of shapes: as SVG for browsers that take it, and as PNGs at
// the sizes a home screen asks for, rasterised here so that no image tool is needed to build.
import { deflateSync } from 'node:zlib';

const BACKGROUND = [0x0a, 0x6c, 0xff];
const FOREGROUND = [0xff, 0xff, 0xff];

// An umbrella on a blue square, in units of the icon's side: a canopy (the upper half of a disc),
// a handle and its hook.
const canopy = { cx: 0.5, cy: 0.54, r: 0.32 };
const handle = { x0: 0.47, x1: 0.53, y0: 0.54, y1: 0.76 };
const hook = { cx: 0.43, cy: 0.76, r: 0.07, width: 0.06 };

function covered(x, y) {
  if (y <= canopy.cy && Math.hypot(x - canopy.cx, y - canopy.cy) <= canopy.r) return true;
  if (x >= handle.x0 && x <= handle.x1 && y >= handle.y0 && y <= handle.y1) return true;
  const d = Math.hypot(x - hook.cx, y - hook.cy);
  return y >= hook.cy && Math.abs(d - hook.r) <= hook.width / 2;
}

export function iconSvg() {
  const s = 512;
  const c = (v) => +(v * s).toFixed(2);
  const rIn = hook.r - hook.width / 2;
  const rOut = hook.r + hook.width / 2;
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${s} ${s}">`,
    `<rect width="${s}" height="${s}" rx="${c(0.19)}" fill="#0a6cff"/>`,
    `<path fill="#fff" d="M${c(canopy.cx - canopy.r)} ${c(canopy.cy)}A${c(canopy.r)} ${c(canopy.r)} 0 0 1 ${c(canopy.cx + canopy.r)} ${c(canopy.cy)}Z"/>`,
    `<rect fill="#fff" x="${c(handle.x0)}" y="${c(handle.y0)}" width="${c(handle.x1 - handle.x0)}" height="${c(handle.y1 - handle.y0)}"/>`,
    `<path fill="#fff" d="M${c(hook.cx + rOut)} ${c(hook.cy)}A${c(rOut)} ${c(rOut)} 0 0 1 ${c(hook.cx - rOut)} ${c(hook.cy)}L${c(hook.cx - rIn)} ${c(hook.cy)}A${c(rIn)} ${c(rIn)} 0 0 0 ${c(hook.cx + rIn)} ${c(hook.cy)}Z"/>`,
    '</svg>',
    '',
  ].join('\n');
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** The icon as a square PNG of `size` pixels, full bleed (a home screen rounds it), 4×4 samples a pixel. */
export function iconPng(size) {
  const raw = Buffer.alloc((size * 4 + 1) * size);
  const n = 4;
  for (let y = 0; y < size; y++) {
    const row = y * (size * 4 + 1);
    raw[row] = 0;
    for (let x = 0; x < size; x++) {
      let hits = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) if (covered((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)) hits++;
      }
      const a = hits / (n * n);
      const o = row + 1 + x * 4;
      for (let i = 0; i < 3; i++) raw[o + i] = Math.round(BACKGROUND[i] * (1 - a) + FOREGROUND[i] * a);
      raw[o + 3] = 255;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export const ICON_SIZES = [192, 512];
