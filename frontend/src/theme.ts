import type { ThemeConfig } from 'antd';

// Every label is Chinese: after the Latin faces come CJK faces by name, the
// one scripts/setup.sh installs on Debian first, so that no machine falls back
// to a face without Chinese glyphs.
const CJK_FAMILIES = '"WenQuanYi Micro Hei", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei"';
export const FONT_FAMILY = `-apple-system, BlinkMacSystemFont, "Segoe UI", ${CJK_FAMILIES}, sans-serif`;
export const MONO_FAMILY = `ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", "WenQuanYi Micro Hei Mono", ${CJK_FAMILIES}, monospace`;

// A user (or a browser test) that asks for reduced motion gets none: no
// dialog or tab animates, so nothing moves under the pointer.
function reducedMotion(): boolean {
  return typeof window !== 'undefined' && window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
}

export const theme: ThemeConfig = {
  token: {
    motion: !reducedMotion(),
    borderRadius: 6,
    colorPrimary: '#1677ff',
    colorText: '#1f2937',
    fontFamily: FONT_FAMILY,
  },
  components: {
    Button: { controlHeight: 34 },
    Form: { itemMarginBottom: 10, verticalLabelPadding: '0 0 4px' },
    Table: { cellPaddingBlockSM: 8, cellPaddingInlineSM: 10 },
    Tabs: { horizontalMargin: '0 0 10px 0' },
  },
};
