import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';

// pdf.js fetches these at run time: the wasm image decoders (CCITT and JBIG2
// scans, JPEG 2000), the CMaps of CJK fonts and the standard font data. They
// go into the build output under /pdfjs/ with their licences.
const PDFJS_DATA: Record<string, RegExp> = {
  cmaps: /\.bcmap$|^LICENSE$/,
  standard_fonts: /\.(pfb|ttf)$|^LICENSE_/,
  wasm: /^(jbig2|openjpeg)\.wasm$|^LICENSE_(JBIG2|OPENJPEG|PDFJS_JBIG2|PDFJS_OPENJPEG)$/,
};

function pdfjsData(): Plugin {
  return {
    name: 'pdfjs-data',
    apply: 'build',
    generateBundle() {
      const root = join(__dirname, 'node_modules', 'pdfjs-dist');
      for (const [dir, keep] of Object.entries(PDFJS_DATA)) {
        for (const name of readdirSync(join(root, dir)).sort()) {
          if (!keep.test(name)) continue;
          this.emitFile({ type: 'asset', fileName: `pdfjs/${dir}/${name}`, source: readFileSync(join(root, dir, name)) });
        }
      }
    },
  };
}

// JSX goes through esbuild's automatic runtime; no React plugin needed.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  plugins: [pdfjsData()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2021',
    modulePreload: false,
    sourcemap: false,
    // One module script holds the whole interface and the PDF renderer.
    chunkSizeWarningLimit: 2048,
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
    setupFiles: ['src/test/setup.ts'],
    // Generous: the tests share a loaded machine.
    testTimeout: 30_000,
  },
});
