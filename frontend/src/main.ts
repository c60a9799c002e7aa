import { mount } from 'svelte';
import App from './App.svelte';
import { connect } from './lib/bridge';
import './app.css';

// The stylesheet keys its platform look on this class.
document.documentElement.classList.add('mac');

mount(App, { target: document.getElementById('app')!, props: { bridge: connect() } });
