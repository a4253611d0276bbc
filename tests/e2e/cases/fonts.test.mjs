// The page's Chinese labels are drawn with a real CJK face, not with the
// boxes a face without Chinese glyphs leaves; and the page fits its window's
// minimum size.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launch, openPage, screenshotPath } from '../lib/harness.mjs';

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

// The faces the browser really used for a node's text.
async function facesFor(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    assert.ok(nodeId, `no node ${selector}`);
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts;
  } finally {
    await cdp.detach();
  }
}

describe('Chinese text', () => {
  it('renders with a CJK glyph face: full-width, distinct glyphs, no fallback box', async () => {
    const page = await openPage(browser.context);
    const selectors = ['.q-brand .ant-tag', '.q-run-start', '.ant-tabs-tab-active'];
    for (const selector of selectors) {
      const fonts = await facesFor(page, selector);
      const used = fonts.map((f) => f.familyName).join(', ');
      assert.ok(
        fonts.some((f) => /WenQuanYi|Noto Sans CJK|Source Han/i.test(f.familyName) && f.glyphCount > 0),
        `${selector} drawn with ${used}`,
      );
    }

    // In the page's own font: each Chinese character takes a full em, and
    // two different characters look different (fallback boxes are all alike).
    const probe = await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('.q-run-start'));
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 64;
      const ctx = canvas.getContext('2d');
      ctx.font = `32px ${style.fontFamily}`;
      const picture = (ch) => {
        ctx.clearRect(0, 0, 64, 64);
        ctx.fillText(ch, 8, 44);
        return Array.from(ctx.getImageData(0, 0, 64, 64).data).join(',');
      };
      return {
        width: ctx.measureText('空闲开始').width / 4,
        differ: picture('空') !== picture('闲'),
        inked: picture('空') !== picture(' '),
      };
    });
    assert.ok(Math.abs(probe.width - 32) <= 2, `a character is ${probe.width}px wide at 32px`);
    assert.ok(probe.inked, 'the character draws nothing');
    assert.ok(probe.differ, 'two characters draw alike: boxes');

    // The window's minimum size: everything still in view, nothing cut.
    await page.setViewportSize({ width: 1024, height: 680 });
    await page.waitForTimeout(300);
    const overflow = await page.evaluate(() => ({
      x: document.documentElement.scrollWidth - window.innerWidth,
      start: document.querySelector('.q-run-start').getBoundingClientRect().right <= window.innerWidth,
    }));
    assert.ok(overflow.x <= 0, `page wider than 1024px by ${overflow.x}px`);
    assert.ok(overflow.start, '开始 outside the window');
    await page.screenshot({ path: screenshotPath('min-size.png') });
    await page.close();
  });
});
