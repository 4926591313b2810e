import { defineConfig, defaultClientConditions } from 'vite';

// The client library (web/client) is taken from its TypeScript source through its "source"
// export, so the page builds without building the library first.
export default defineConfig({
  base: './',
  resolve: { conditions: ['source', ...defaultClientConditions] },
  server: { host: '127.0.0.1', port: 8081, strictPort: true },
  preview: { host: '127.0.0.1', port: 8081, strictPort: true },
  build: { target: 'es2022', sourcemap: true },
});
