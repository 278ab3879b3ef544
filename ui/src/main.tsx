import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
// The PDF renderer's layer styles first: the theme builds on them.
import 'react-pdf/dist/Page/TextLayer.css';
import 'react-pdf/dist/Page/AnnotationLayer.css';
import './index.css';
import { createQueryClient } from './lib/api';
import { followPageVisibility, keepOnTheBeat } from './lib/motion';
import { selectView } from './lib/view';
import { AppRoot } from './components/AppRoot';
import { NotificationView } from './views/NotificationView';

followPageVisibility();
keepOnTheBeat();
const queryClient = createQueryClient();
const view = selectView(window.location);
const root = document.getElementById('root');
if (root) {
  root.dataset.view = view;
  createRoot(root).render(
    <StrictMode>
      {view === 'notification' ? (
        <NotificationView />
      ) : (
        <QueryClientProvider client={queryClient}>
          <AppRoot />
        </QueryClientProvider>
      )}
    </StrictMode>,
  );
}
