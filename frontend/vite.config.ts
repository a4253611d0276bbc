import { defineConfig, type PluginOption } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';

// The program's version, as its build declares it; '' when it cannot be read,
// and the page then shows none.
function programVersion(): string {
  try {
    const text = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
    return /project\(\s*quillot\s+VERSION\s+([0-9][0-9.]*)/i.exec(text)?.[1] ?? '';
  } catch {
    return '';
  }
}

export default defineConfig(async ({ mode }) => {
  const plugins: PluginOption[] = [react()];
  if (mode === 'mock') {
    const { mockBridge } = await import('./mock/plugin');
    plugins.push(mockBridge());
  }
  return {
    plugins,
    base: '/',
    define: { __QUILLOT_VERSION__: JSON.stringify(programVersion()) },
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsDir: 'assets',
      // One style sheet; the main script, plus the chunks of parts loaded
      // only when opened (the 历史 tab): the program carries every file here.
      cssCodeSplit: false,
      chunkSizeWarningLimit: 1500,
    },
    test: {
      include: ['src/**/*.test.ts'],
      environment: 'node',
    },
  };
});
