import { defineConfig, type PluginOption } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig(async ({ mode }) => {
  const plugins: PluginOption[] = [react()];
  if (mode === 'mock') {
    const { mockBridge } = await import('./mock/plugin');
    plugins.push(mockBridge());
  }
  return {
    plugins,
    base: '/',
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsDir: 'assets',
      // One script and one style sheet: the program carries exactly these.
      cssCodeSplit: false,
      chunkSizeWarningLimit: 1500,
      rollupOptions: { output: { inlineDynamicImports: true } },
    },
    test: {
      include: ['src/**/*.test.ts'],
      environment: 'node',
    },
  };
});
