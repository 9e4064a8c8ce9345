// Writes the logos the page shows into ui/ (fixed names, served beside the bundle):
// agent programs at the top level and under assets/logos/, the product's own logos, and model
// vendors under assets/logos/ai/. Vendor marks come from the simple-icons package (CC0-1.0);
// marks it does not carry, and the product's own, are drawn here. Output is byte-stable, so
// scripts/build-ui reproduces the committed files.
import { mkdirSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import * as si from 'simple-icons';

const out = new URL('.', import.meta.url).pathname;
const write = (rel, data) => {
  mkdirSync(out + rel.replace(/[^/]*$/, ''), { recursive: true });
  writeFileSync(out + rel, data);
};

const bySlug = new Map(Object.values(si).filter((i) => i && i.slug).map((i) => [i.slug, i]));
const fromPackage = (slug) => {
  const i = bySlug.get(slug);
  if (!i) throw new Error('simple-icons has no ' + slug);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" role="img"><title>${i.title}</title><path fill="#${i.hex}" d="${i.path}"/></svg>\n`;
};
// A mark drawn here: a rounded square in the brand's colour with its initials.
const monogram = (title, text, bg, fg = '#fff') =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" role="img"><title>${title}</title>` +
  `<rect width="24" height="24" rx="5" fill="${bg}"/>` +
  `<text x="12" y="16.2" text-anchor="middle" font-family="Arial,Helvetica,sans-serif" font-weight="700" font-size="${text.length > 1 ? 10 : 13}" fill="${fg}">${text}</text></svg>\n`;

// OpenAI: six rounded petals around the centre.
const openai = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" role="img"><title>OpenAI</title><g fill="none" stroke="#000" stroke-width="1.8">` +
  [0, 60, 120, 180, 240, 300].map((a) => `<rect x="9" y="2.5" width="6" height="11" rx="3" transform="rotate(${a} 12 12)"/>`).join('') +
  `</g></svg>\n`;
// The product: a "Z" stroke in a rounded square; the wide logo adds its name.
const zanu = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" role="img"><title>Zanu Code</title>` +
  `<rect width="24" height="24" rx="6" fill="#2457d6"/><path d="M7 7h10L7 17h10" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>\n`;
const zanuLogo = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 24" role="img"><title>Zanu Code</title>` +
  `<rect width="24" height="24" rx="6" fill="#2457d6"/><path d="M7 7h10L7 17h10" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>` +
  `<text x="30" y="17" font-family="Arial,Helvetica,sans-serif" font-weight="700" font-size="14" fill="#1c2333">Zanu Code</text></svg>\n`;
const opencode = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" role="img"><title>OpenCode</title>` +
  `<rect width="24" height="24" rx="5" fill="#111"/><path d="M9 8l-4 4 4 4M15 8l4 4-4 4" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/></svg>\n`;

// Kiro's mark as a 64×64 PNG: a purple disc with a white ghost shape, rasterised here.
function kiroPng() {
  const n = 64;
  const rows = [];
  for (let y = 0; y < n; y++) {
    const row = [0];
    for (let x = 0; x < n; x++) {
      const cx = x + 0.5 - 32, cy = y + 0.5 - 32;
      const disc = cx * cx + cy * cy <= 31 * 31;
      // The ghost: a round head over a body whose hem is three bumps.
      const head = cx * cx + (cy + 4) * (cy + 4) <= 14 * 14;
      const body = Math.abs(cx) <= 14 && cy >= -4 && cy <= 14 - 3 * Math.abs(Math.sin(((cx + 14) / 28) * Math.PI * 3));
      const eye = (Math.abs(cx + 5) <= 2 || Math.abs(cx - 5) <= 2) && cy >= -8 && cy <= -2;
      let px = [0, 0, 0, 0];
      if (disc) px = [0x79, 0x3d, 0xf5, 0xff];
      if (disc && (head || body) && !eye) px = [0xff, 0xff, 0xff, 0xff];
      row.push(...px);
    }
    rows.push(Buffer.from(row));
  }
  const crcTable = Array.from({ length: 256 }, (_, k) => {
    let c = k;
    for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(n, 0);
  ihdr.writeUInt32BE(n, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const claude = fromPackage('claude');
const gemini = fromPackage('googlegemini');
const kiro = kiroPng();

// Agent program logos at the top level, and the same marks under assets/logos/.
write('claude-symbol.svg', claude);
write('gemini.svg', gemini);
write('kiro.png', kiro);
write('openai.svg', openai);
write('opencode.svg', opencode);
write('assets/logos/zanu.svg', zanu);
write('assets/logos/zanu-logo.svg', zanuLogo);
write('assets/logos/claude.svg', claude);
write('assets/logos/codex.svg', openai);
write('assets/logos/gemini.svg', gemini);
write('assets/logos/kiro.png', kiro);
write('assets/logos/opencode.svg', opencode);
write('assets/logos/copilot.svg', fromPackage('githubcopilot'));
write('assets/logos/cursor.svg', fromPackage('cursor'));

// Model vendors.
const vendors = {
  anthropic: fromPackage('anthropic'),
  openai,
  gemini,
  google: fromPackage('google'),
  deepseek: fromPackage('deepseek'),
  mistral: fromPackage('mistralai'),
  meta: fromPackage('meta'),
  ollama: fromPackage('ollama'),
  huggingface: fromPackage('huggingface'),
  nvidia: fromPackage('nvidia'),
  alibaba: fromPackage('alibabacloud'),
  qwen: fromPackage('qwen'),
  xai: fromPackage('x'),
  perplexity: fromPackage('perplexity'),
  openrouter: fromPackage('openrouter'),
  minimax: fromPackage('minimax'),
  moonshot: fromPackage('moonshotai'),
  kimi: fromPackage('kimi'),
  baidu: fromPackage('baidu'),
  bytedance: fromPackage('bytedance'),
  cloudflare: fromPackage('cloudflare'),
  vercel: fromPackage('vercel'),
  zhipu: monogram('Zhipu AI', 'GLM', '#3859ff'),
  azure: monogram('Azure OpenAI', 'Az', '#0078d4'),
  groq: monogram('Groq', 'G', '#f55036'),
};
for (const [name, svg] of Object.entries(vendors)) write(`assets/logos/ai/${name}.svg`, svg);
