import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { selectView } from './lib/view';
import { MainView } from './views/MainView';
import { NotificationView } from './views/NotificationView';

const view = selectView(window.location);
const root = document.getElementById('root');
if (root) {
  root.dataset.view = view;
  createRoot(root).render(
    <StrictMode>{view === 'notification' ? <NotificationView /> : <MainView />}</StrictMode>,
  );
}
