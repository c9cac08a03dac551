// Takes the README's screenshot of the demo page in headless Chromium: the
// built-in excerpt playing at +7 semitones for long enough to fill the
// spectrograms.  Usage: node tests/browser/screenshot.js OUT.png
import { writeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { launch, serve } from './chromium.js';

const out = process.argv[2];
if (!out) {
  console.error('screenshot.js: usage: node tests/browser/screenshot.js OUT.png');
  process.exit(2);
}
const root = fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '');
const server = await serve(root);
const page = await launch({ width: 1280, height: 860 });
try {
  await page.open(`${server.url}/demo/`);
  await page.waitFor('window.sorvaneDemoReady === true');
  await page.evaluate("document.getElementById('use-excerpt').click()");
  await page.evaluate("(() => { const p = document.getElementById('pitch'); p.value = 7; p.dispatchEvent(new Event('input')); })()");
  await new Promise((resolve) => setTimeout(resolve, 10000));
  const shot = await page.send('Page.captureScreenshot', { format: 'png' });
  await writeFile(out, Buffer.from(shot.data, 'base64'));
  if (page.consoleErrors.length) throw new Error(`console errors: ${page.consoleErrors.join('; ')}`);
  console.log(`wrote ${out}`);
} finally {
  await page.close();
  await server.close();
}
