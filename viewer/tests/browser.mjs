// Debian's Chromium driven by Playwright, headless, with a fresh profile.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// `extraArgs` go to Chromium after the usual ones.
export async function launch(extraArgs = []) {
  const profile = mkdtempSync(join(tmpdir(), 'zorv-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZORV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    deviceScaleFactor: 1,
    timeout: 30000,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}
