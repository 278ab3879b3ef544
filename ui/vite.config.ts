import { defineConfig } from 'vitest/config';

// JSX goes through esbuild's automatic runtime; no React plugin needed.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2021',
    modulePreload: false,
    sourcemap: false,
    rollupOptions: {
      // The query library marks its modules "use client" for server
      // rendering; bundled for the page the directive means nothing.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // Generous: the tests share a loaded machine.
    testTimeout: 30_000,
  },
});
