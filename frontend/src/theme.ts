import type { ThemeConfig } from 'antd';

export const FONT_FAMILY = '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif';
export const MONO_FAMILY = 'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace';

export const theme: ThemeConfig = {
  token: {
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
