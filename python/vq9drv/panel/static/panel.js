// The panel page: builds one block per board from /config, then draws what
// the server streams on /events. The page never asks the board anything; it
// only sends the operations the user makes.
'use strict';

const token = document.querySelector('meta[name="vq9-token"]').content;
const DAC_FULL_SCALE_CODE = 8191;
const DAC_FULL_SCALE_VOLTS = 10;
const CHART_WINDOW_S = 5;
const COUNTERS = 6;
const GROUPS = 3;
const WATCHDOG_PERIODS = ['100 ms', '1 s', '10 s', '60 s'];
const COUNTER_CODES = ['0', '1', '2', '3'];

const panel = {
    config: null,
    boards: {}
};
window.vq9panel = panel;

function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
        if (key.startsWith('on'))
            node.addEventListener(key.slice(2), value);
        else if (key === 'class')
            node.className = value;
        else if (value !== undefined && value !== null && value !== false)
            node.setAttribute(key, value);
    }
    for (const child of children) {
        if (child !== null && child !== undefined) node.append(child);
    }
    return node;
}

function hex(value, digits) {
    return '0x' + value.toString(16).toUpperCase().padStart(digits, '0');
}

async function post(board, what, body) {
    const response = await fetch(`boards/${board}/${what}`, {
        method: 'POST',
        headers: {'Content-Type': 'application/json', 'X-Vq9-Token': token},
        body: JSON.stringify(body),
    });
    if (!response.ok) {
        showLocalError(board, `${body.op || what}: ${(await response.text()).trim()}`);
    }
}

function op(board, name, ...args) { return post(board, 'op', {op: name, args: args}); }

function showLocalError(board, text) {
    const view = panel.boards[board];
    view.errorList.prepend(el('li', {class: 'fresh'}, text));
}

// ---- strip charts ----

// 1, 2 or 5 times a power of ten: the tick step that gives about `count`
// ticks over `span`.
function niceStep(span, count) {
    const raw = span / count;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5]) {
        if (m * power >= raw) return m * power;
    }
    return 10 * power;
}

function decimals(step) { return Math.max(0, -Math.floor(Math.log10(step) + 1e-9)); }

// Tick values from low to high, every `step`, on whole multiples of it.
function ticks(low, high, step) {
    const out = [];
    for (let k = Math.ceil(low / step - 1e-9); k * step <= high + step * 1e-9; k++)
        out.push(k * step);
    return out;
}

const CHART_HEIGHT = 140;
// The plot's margins inside the canvas (CSS pixels): the volt labels sit in
// the left one, the time labels in the bottom one, never over the trace.
const MARGIN = {left: 62, right: 10, top: 8, bottom: 22};

class StripChart {
    constructor(board, channel) {
        this.canvas = el('canvas', {id: `b${board}-ain-${channel}`});
        this.value = el('span', {class: 'value', id: `b${board}-ain-${channel}-value`}, '—');
        this.node =
            el('div', {class: 'chart'}, el('span', {class: 'label'}, `AIN ${channel}`), this.canvas,
               this.value);
        this.points = [];
        this.drawn = [];
        this.axes = null;
    }

    add(t, volts) {
        // A reconnected stream starts with the history again.
        const last = this.points[this.points.length - 1];
        if (last && t <= last[0]) return;
        this.points.push([t, volts]);
        this.value.textContent = volts.toFixed(4) + ' V';
    }

    // The canvas takes the width the page gives it, at the screen's pixel
    // density.
    fit() {
        const ratio = window.devicePixelRatio || 1;
        const w = Math.max(100, this.canvas.clientWidth), h = CHART_HEIGHT;
        if (this.canvas.width !== Math.round(w * ratio) ||
            this.canvas.height !== Math.round(h * ratio)) {
            this.canvas.width = Math.round(w * ratio);
            this.canvas.height = Math.round(h * ratio);
        }
        const ctx = this.canvas.getContext('2d');
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        return {ctx: ctx, w: w, h: h};
    }

    draw(now, historyS, keep) {
        if (keep) {
            const keepFrom = now - historyS;
            while (this.points.length && this.points[0][0] < keepFrom) this.points.shift();
        }
        const {ctx, w, h} = this.fit();
        const plot = {
            left: MARGIN.left,
            right: w - MARGIN.right,
            top: MARGIN.top,
            bottom: h - MARGIN.bottom
        };
        ctx.clearRect(0, 0, w, h);
        const from = now - CHART_WINDOW_S;
        const visible = this.points.filter((p) => p[0] >= from && p[0] <= now);
        let low = -1, high = 1;
        if (visible.length) {
            low = Math.min(...visible.map((p) => p[1]));
            high = Math.max(...visible.map((p) => p[1]));
        }
        if (high - low < 0.01) {
            low -= 0.005;
            high += 0.005;
        }
        // The volt range widened to whole ticks, so the trace lies between
        // the outer ticks.
        const step = niceStep(high - low, 4);
        low = Math.floor(low / step + 1e-9) * step;
        high = Math.ceil(high / step - 1e-9) * step;
        const x = (t) => plot.left + ((t - from) / CHART_WINDOW_S) * (plot.right - plot.left);
        const y = (v) => plot.bottom - ((v - low) / (high - low)) * (plot.bottom - plot.top);
        ctx.font = '11px sans-serif';
        ctx.lineWidth = 1;
        const axes = {plot: plot, width: w, height: h, y: [], x: []};
        ctx.textAlign = 'right';
        ctx.textBaseline = 'middle';
        for (const v of ticks(low, high, step)) {
            const label = `${v.toFixed(decimals(step))} V`;
            ctx.strokeStyle = '#e2e5ea';
            ctx.beginPath();
            ctx.moveTo(plot.left, Math.round(y(v)) + 0.5);
            ctx.lineTo(plot.right, Math.round(y(v)) + 0.5);
            ctx.stroke();
            ctx.fillStyle = '#4b5563';
            ctx.fillText(label, plot.left - 6, y(v));
            axes.y.push({v: v, label: label, y: y(v), right: plot.left - 6,
                         width: ctx.measureText(label).width});
        }
        ctx.textAlign = 'center';
        ctx.textBaseline = 'top';
        for (const t of ticks(from, now, 1)) {
            const label = `${t.toFixed(0)} s`;
            ctx.strokeStyle = '#e2e5ea';
            ctx.beginPath();
            ctx.moveTo(Math.round(x(t)) + 0.5, plot.top);
            ctx.lineTo(Math.round(x(t)) + 0.5, plot.bottom + 4);
            ctx.stroke();
            ctx.fillStyle = '#4b5563';
            ctx.fillText(label, x(t), plot.bottom + 6);
            axes.x.push({t: t, label: label, x: x(t), top: plot.bottom + 6});
        }
        ctx.strokeStyle = '#9aa1ab';
        ctx.strokeRect(
            plot.left + 0.5, plot.top + 0.5, plot.right - plot.left, plot.bottom - plot.top);
        ctx.save();
        ctx.beginPath();
        ctx.rect(plot.left, plot.top, plot.right - plot.left, plot.bottom - plot.top);
        ctx.clip();
        ctx.strokeStyle = '#1e63c4';
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        this.drawn = visible.map(([t, v]) => ({t: t, v: v, x: x(t), y: y(v)}));
        this.drawn.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
        ctx.stroke();
        ctx.restore();
        this.axes = axes;
    }
}

// ---- recording ----

// A recording keeps the scans of the channels charted when it began, and
// ends (saving what it has) when they change.
const RECORD_MAX_SCANS = 2000000;

class Recording {
    constructor(board, channels) {
        this.board = board;
        this.channels = channels.slice();
        this.rows = [];
        this.began = new Date();
    }

    add(sample) {
        if (this.rows.length < RECORD_MAX_SCANS) this.rows.push(sample);
        return this.rows.length < RECORD_MAX_SCANS;
    }

    csv() {
        const head = ['time_s', ...this.channels.map((c) => `ain${c}_v`)].join(',');
        return [head, ...this.rows.map((r) => r.join(','))].join('\n') + '\n';
    }

    // Hands the CSV file to the browser as a download.
    save() {
        const stamp = this.began.toISOString().replace(/[:]/g, '-').replace(/\..*/, '');
        const name = `vq9-board${this.board}-${stamp}.csv`;
        const text = this.csv();
        const link = el('a', {href: URL.createObjectURL(new Blob([text], {type: 'text/csv'})),
                              download: name});
        document.body.append(link);
        link.click();
        link.remove();
        panel.lastRecording = {name: name, text: text};
    }
}

// ---- one board ----

function bitGrid(rows) {
    const grid = el('div', {class: 'bits'}, el('span'));
    for (let b = 0; b < 16; b++) grid.append(el('span', {class: 'head'}, String(b)));
    for (const row of rows) {
        grid.append(el('span', {class: 'name'}, row.name));
        for (let b = 0; b < 16; b++) grid.append(row.cells[b]);
    }
    return grid;
}

class BoardView {
    constructor(board, name, config) {
        this.board = board;
        this.writable = !config.read_only;
        this.charts = {};
        this.channels = [];
        this.failing = [];
        this.failingNote = el('div', {class: 'failing', id: `b${board}-failing`, hidden: 'hidden'});
        this.node =
            el('div', {class: 'board', id: `board-${board}`},
               el('h2', {}, `Board ${board}`,
                  name ? el('span', {class: 'muted'}, `  ${name}`) : null),
               this.failingNote);
        this.buildAnalogIn(config);
        this.buildAnalogOut();
        this.buildDigital();
        this.buildCounters();
        this.buildMisc();
        this.buildEvents();
    }

    control(tag, attrs, ...children) {
        if (!this.writable) attrs.disabled = 'disabled';
        return el(tag, attrs, ...children);
    }

    section(title, cls) {
        const node = el('section', {class: cls || ''}, el('h3', {}, title));
        this.node.append(node);
        return node;
    }

    // analog inputs: channel choice, rate and one chart per channel
    buildAnalogIn(config) {
        const s = this.section('Analog inputs', 'wide');
        this.channelBoxes = [];
        const boxes = el('div', {class: 'channels'});
        for (let c = 0; c < config.adc_channels; c++) {
            const box = this.control('input', {
                type: 'checkbox',
                id: `b${this.board}-scan-${c}`,
                onchange: () => this.sendScan()
            });
            this.channelBoxes.push(box);
            boxes.append(el('label', {}, box, ` ${c}`));
        }
        this.rate = this.control(
            'select', {id: `b${this.board}-rate`, onchange: () => this.sendScan()},
            ...config.scan_rates.map((r) => el('option', {value: r}, `${r} scans/s`)));
        this.measured = el('span', {class: 'muted', id: `b${this.board}-rate-reached`});
        // Pausing and recording are the page's own: they change nothing on
        // the board, so a read-only page has them too.
        this.paused = false;
        this.pauseButton =
            el('button', {id: `b${this.board}-pause`, onclick: () => this.togglePause()}, 'Pause');
        this.recording = null;
        this.recordButton =
            el('button', {id: `b${this.board}-record`, onclick: () => this.toggleRecording()},
               'Record CSV');
        this.recordNote = el('span', {class: 'muted', id: `b${this.board}-record-note`});
        this.chartBox = el('div');
        s.append(
            boxes,
            el('div', {class: 'row'}, 'Rate ', this.rate, this.measured,
               el('span', {class: 'spacer'}), this.pauseButton, this.recordButton,
               this.recordNote),
            this.chartBox);
    }

    togglePause() {
        this.paused = !this.paused;
        this.pauseButton.textContent = this.paused ? 'Resume' : 'Pause';
        this.pauseButton.classList.toggle('active', this.paused);
        if (!this.paused) this.now = this.liveNow;
    }

    toggleRecording() {
        if (this.recording) {
            this.endRecording();
        } else if (this.channels.length) {
            this.recording = new Recording(this.board, this.channels);
            this.recordButton.textContent = 'Stop and save';
            this.recordButton.classList.add('active');
            this.recordNote.textContent = 'recording 0 scans';
        }
    }

    endRecording() {
        const recording = this.recording;
        this.recording = null;
        this.recordButton.textContent = 'Record CSV';
        this.recordButton.classList.remove('active');
        this.recordNote.textContent = `saved ${recording.rows.length} scans`;
        recording.save();
    }

    sendScan() {
        const channels = this.channelBoxes.flatMap((b, c) => (b.checked ? [c] : []));
        this.scanPending = true;
        post(this.board, 'scan', {channels: channels, rate: Number(this.rate.value)});
    }

    // analog outputs: volts in, the code it becomes beside; trim DACs
    buildAnalogOut() {
        const s = this.section('Analog outputs');
        const table =
            el('table', {},
               el('tr', {}, el('th', {}, 'DAC'), el('th', {}, 'set (V)'), el('th', {}, 'code'),
                  el('th', {}, 'written')));
        this.dacs = [];
        for (let c = 0; c < 4; c++) {
            const code = el('td', {class: 'num', id: `b${this.board}-dac-${c}-code`});
            const out = el('td', {class: 'num', id: `b${this.board}-dac-${c}-out`});
            const volts = this.control('input', {
                type: 'number',
                min: -10,
                max: 10,
                step: 0.01,
                value: 0,
                id: `b${this.board}-dac-${c}`,
                oninput: () => {
                    code.textContent = dacCode(volts.value);
                },
                onchange: () => op(this.board, 'write_dac', c, dacCode(volts.value)),
            });
            code.textContent = '0';
            table.append(el('tr', {}, el('td', {}, String(c)), el('td', {}, volts), code, out));
            this.dacs.push({volts: volts, code: code, out: out});
        }
        const trims = el('div', {class: 'row'});
        this.trims = [];
        for (let t = 0; t < 12; t++) {
            const input = this.control('input', {
                type: 'number',
                min: 0,
                max: 255,
                step: 1,
                id: `b${this.board}-trim-${t}`,
                onchange: () => op(this.board, 'write_trim_dac', t, Number(input.value)),
            });
            input.style.width = '4.2em';
            this.trims.push(input);
            trims.append(el('label', {}, `T${t} `, input));
        }
        s.append(table, el('h3', {}, 'Trim DACs'), trims);
    }

    // digital I/O: lamps for inputs, switches for outputs, edge capture
    buildDigital() {
        const s = this.section('Digital I/O', 'wide');
        this.dio = [];
        for (let g = 0; g < GROUPS; g++) {
            const id = (what, b) => `b${this.board}-${what}-${16 * g + b}`;
            const lamps = (what, cls) =>
                Array.from({length: 16}, (_, b) => el('span', {class: cls, id: id(what, b)}));
            const toggles = (what, handler) =>
                Array.from({length: 16}, (_, b) => this.control('input', {
                    type: 'checkbox',
                    id: id(what, b),
                    onchange: (e) => handler(b, e.target.checked)
                }));
            const row = {
                din: lamps('din', 'lamp'),
                dout: toggles(
                    'dout',
                    (b, on) =>
                        op(this.board, on ? 'do_set_active' : 'do_set_inactive', 16 * g + b)),
                capEnable: toggles(
                    'capen',
                    (b, on) => op(this.board, 'dio_cap_enable_set', g, 1 << b, on ? 1 : 0)),
                edge: toggles('edge', () => op(this.board, 'dio_edge_set', g, this.word(row.edge))),
                flags: lamps('capflag', 'lamp flag'),
                intEnable: toggles(
                    'inten',
                    () => op(this.board, 'dio_int_enable_set', g, this.word(row.intEnable))),
            };
            this.dio.push(row);
            const reset = this.control(
                'button', {onclick: () => op(this.board, 'dio_cap_reset', g, 0xffff)},
                'reset flags');
            s.append(
                el('div', {class: 'group'},
                   el('div', {class: 'row title'}, `Group ${g} (channels ${16 * g}-${16 * g + 15})`,
                      reset),
                   bitGrid([
                       {name: 'input', cells: row.din},
                       {name: 'output', cells: row.dout},
                       {name: 'capture', cells: row.capEnable},
                       {name: 'falling edge', cells: row.edge},
                       {name: 'flag', cells: row.flags},
                       {name: 'interrupt', cells: row.intEnable},
                   ])));
        }
        this.modes = Array.from({length: 6}, (_, m) => this.control('input', {
            type: 'checkbox',
            id: `b${this.board}-mode-${m}`,
            onchange: (e) => op(this.board, 'dio_mode_set', m, e.target.checked ? 1 : 0)
        }));
        s.append(
            el('div', {class: 'row'}, 'Mode bits',
               ...this.modes.map((box, m) => el('label', {}, box, ` ${m}`))));
    }

    word(boxes) { return boxes.reduce((w, box, b) => (box.checked ? w | (1 << b) : w), 0); }

    // counters: decoded mode, latch (the running count with latch source 0), flags
    buildCounters() {
        const s = this.section('Counters', 'wide');
        const head = [
            'ch', 'count', 'frequency', '', 'setup', 'en', 'clock src', 'mode', 'pol',
            'load trig', 'int src', 'ovf', 'idx', '', '', 'preload', 'latch src'
        ];
        const table = el('table', {}, el('tr', {}, ...head.map((h) => el('th', {}, h))));
        this.counters = [];
        const select = (id, handler) => this.control(
            'select', {id: id, onchange: (e) => handler(Number(e.target.value))},
            ...COUNTER_CODES.map((c) => el('option', {value: c}, c)));
        for (let c = 0; c < COUNTERS; c++) {
            const id = (what) => `b${this.board}-cnt-${c}-${what}`;
            const setup = this.control('input', {
                class: 'hex',
                id: id('setup'),
                onchange: () =>
                    op(this.board, 'counter_mode_set', c, parseInt(setup.value, 16) & 0xffff)
            });
            const enable = this.control('input', {
                type: 'checkbox',
                id: id('enable'),
                onchange: (e) => op(this.board, 'counter_enable_set', c, e.target.checked ? 1 : 0)
            });
            const preload = this.control('input', {
                type: 'number',
                min: 0,
                max: 4294967295,
                id: id('preload'),
                onchange: () => op(this.board, 'counter_preload', c, Number(preload.value))
            });
            const row = {
                setup: setup,
                enable: enable,
                source: el('td', {class: 'num'}),
                mode: el('td', {class: 'num'}),
                polarity: el('td', {class: 'num'}),
                loadTrig:
                    select(id('loadtrig'), (v) => op(this.board, 'counter_load_trig_set', c, v)),
                intSource:
                    select(id('intsrc'), (v) => op(this.board, 'counter_int_source_set', c, v)),
                latch: el('td', {class: 'num count', id: id('latch')}),
                frequency: el('td', {class: 'num freq', id: id('freq')}, '—'),
                measure: this.control('button', {
                    id: id('measure'),
                    title: 'frequency at the clock input, gated by the other channel of the pair',
                    onclick: () =>
                        op(this.board, row.measuring ? 'frequency_stop' : 'frequency_start', c)
                }, 'measure'),
                measuring: false,
                overflow: el('span', {class: 'lamp flag', id: id('ovf')}),
                index: el('span', {class: 'lamp flag', id: id('idx')}),
            };
            this.counters.push(row);
            table.append(el(
                'tr', {}, el('td', {}, String(c)), row.latch, row.frequency,
                el('td', {}, row.measure), el('td', {}, setup), el('td', {}, enable),
                row.source, row.mode, row.polarity, el('td', {}, row.loadTrig),
                el('td', {}, row.intSource), el('td', {}, row.overflow),
                el('td', {}, row.index),
                el('td', {},
                   this.control(
                       'button', {
                           id: id('softindex'),
                           onclick: () => op(this.board, 'counter_soft_index', c)
                       },
                       'index')),
                el('td', {},
                   this.control(
                       'button', {
                           id: id('reset'),
                           onclick: () => op(this.board, 'counter_cap_flags_reset', c)
                       },
                       'reset flags')),
                el('td', {}, preload),
                el('td', {},
                   select(
                       id('latchsrc'), (v) => op(this.board, 'counter_latch_source_set', c, v)))));
        }
        s.append(table);
    }

    // watchdog and battery
    buildMisc() {
        const s = this.section('Watchdog and battery');
        const b = this.board;
        this.wdEnable = this.control('input', {
            type: 'checkbox',
            id: `b${b}-wd-enable`,
            onchange: (e) => op(b, 'watchdog_enable_set', e.target.checked ? 1 : 0)
        });
        this.wdPeriod = this.control(
            'select', {
                id: `b${b}-wd-period`,
                onchange: (e) => op(b, 'watchdog_period_set', Number(e.target.value))
            },
            ...WATCHDOG_PERIODS.map((p, i) => el('option', {value: i}, p)));
        this.wdTimedOut = el('span', {class: 'lamp bad', id: `b${b}-wd-timeout`});
        this.backup = this.control('input', {
            type: 'checkbox',
            id: `b${b}-backup`,
            onchange: (e) => op(b, 'backup_enable_set', e.target.checked ? 1 : 0)
        });
        this.charging = this.control('input', {
            type: 'checkbox',
            id: `b${b}-charging`,
            onchange: (e) => op(b, 'charge_enable_set', e.target.checked ? 1 : 0)
        });
        s.append(
            el('div', {class: 'row'}, el('label', {}, this.wdEnable, ' watchdog enabled'), 'period',
               this.wdPeriod, 'timed out', this.wdTimedOut,
               this.control('button', {onclick: () => op(b, 'watchdog_reset')}, 'restart')),
            el('div', {class: 'row'}, el('label', {}, this.backup, ' battery backup'),
               el('label', {}, this.charging, ' charging')));
    }

    // interrupts and errors
    buildEvents() {
        const s = this.section('Interrupts and errors');
        this.irqCount = el('span', {class: 'num', id: `b${this.board}-irq-count`}, '0');
        this.irqList = el('ol', {class: 'interrupts', id: `b${this.board}-irq-list`});
        this.errorWord = el('span', {class: 'errword', id: `b${this.board}-error-word`}, 'none');
        this.errorList = el('ul', {class: 'errors', id: `b${this.board}-errors`});
        s.append(
            el('div', {class: 'row'}, 'Interrupts:', this.irqCount,
               el('span', {class: 'muted'}, 'last status words:')),
            this.irqList, el('div', {class: 'row'}, 'Last error:', this.errorWord), this.errorList);
    }

    // ---- updates from the stream ----

    update(u) {
        this.updateScan(u.scan, u.time);
        this.updateFailing(u.failing);
        this.updateFrequencies(u.frequencies);
        if (u.state && u.state.dio) this.updateState(u.state);
        u.dac.forEach((d, c) => {
            const dac = this.dacs[c];
            dac.out.textContent = `${d.code} = ${d.volts.toFixed(3)} V`;
            if (document.activeElement !== dac.volts) {
                setIdle(dac.volts, Number(d.volts.toFixed(3)));
                dac.code.textContent = String(d.code);
            }
        });
        u.trim.forEach((v, t) => setIdle(this.trims[t], v === null ? '' : v));
        this.irqCount.textContent = String(u.interrupts.count);
        this.irqList.replaceChildren(
            ...u.interrupts.recent.map((i) => el('li', {}, `${i.time.toFixed(3)} s  ${i.text}`)));
        for (const e of u.errors) {
            this.errorWord.textContent = `${e.word} ${e.bits.join(' ')}`;
            this.errorList.prepend(
                el('li', {class: 'fresh'},
                   `${e.time.toFixed(3)} s  ${e.call}: ${e.word} ${e.bits.join(' ')}`));
        }
        while (this.errorList.children.length > 16) this.errorList.lastChild.remove();
    }

    updateScan(scan, now) {
        const same = scan.channels.length === this.channels.length &&
            scan.channels.every((c, i) => c === this.channels[i]);
        if (!same) {
            this.channels = scan.channels;
            this.charts = {};
            this.chartBox.replaceChildren();
            for (const c of scan.channels) {
                this.charts[c] = new StripChart(this.board, c);
                this.chartBox.append(this.charts[c].node);
            }
        }
        if (!this.scanPending || same) {
            this.channelBoxes.forEach((box, c) => {
                box.checked = scan.channels.includes(c);
            });
            if (scan.rate) this.rate.value = String(scan.rate);
            this.scanPending = false;
        }
        let reached = '';
        if (scan.channels.length) {
            reached = `reached ${scan.measured_rate.toFixed(1)} scans/s`;
            if (scan.missed || scan.dropped)
                reached += `, ${scan.missed} deadlines missed, ${scan.dropped} scans dropped`;
        }
        this.measured.textContent = reached;
        this.measured.classList.toggle('short',
            Boolean(scan.channels.length && scan.measured_rate < 0.95 * scan.rate));
        if (this.recording && !same) this.endRecording();
        for (const sample of scan.samples) {
            if (!this.paused)
                scan.channels.forEach((c, i) => this.charts[c].add(sample[0], sample[i + 1]));
            if (this.recording && !this.recording.add(sample)) this.endRecording();
        }
        if (this.recording)
            this.recordNote.textContent = `recording ${this.recording.rows.length} scans`;
        this.liveNow = now;
        if (!this.paused) this.now = now;
    }

    // The calls that fail now, at the top of the board and in the header.
    updateFailing(failing) {
        this.failing = failing;
        this.failingNote.hidden = !failing.length;
        this.failingNote.textContent = failing.map(
            (f) =>
                `failing since ${f.since.toFixed(1)} s: ${f.call}: ${f.word} ${f.bits.join(' ')}`)
            .join('\n');
        showStatus();
    }

    updateFrequencies(frequencies) {
        const gates = {};
        for (const f of Object.values(frequencies)) gates[f.gate_channel] = true;
        this.counters.forEach((row, c) => {
            const f = frequencies[String(c)];
            row.measuring = Boolean(f);
            row.measure.textContent = f ? 'stop' : 'measure';
            if (f)
                row.frequency.textContent = f.hz === null ? 'gating…' : formatHz(f.hz);
            else
                row.frequency.textContent = gates[c] ? 'gate' : '—';
        });
    }

    updateState(st) {
        this.dio.forEach((row, g) => {
            for (let b = 0; b < 16; b++) {
                const bit = 1 << b;
                row.din[b].classList.toggle('on', Boolean(st.dio.in[g] & bit));
                row.flags[b].classList.toggle('on', Boolean(st.dio.capture_flags[g] & bit));
                setIdle(row.dout[b], Boolean(st.dio.out[g] & bit));
                setIdle(row.capEnable[b], Boolean(st.dio.capture_enable[g] & bit));
                setIdle(row.edge[b], Boolean(st.dio.edge[g] & bit));
                setIdle(row.intEnable[b], Boolean(st.dio.interrupt_enable[g] & bit));
            }
        });
        this.modes.forEach((box, m) => setIdle(box, Boolean(st.dio.modes[m])));
        st.counters.forEach((cnt, c) => {
            const row = this.counters[c];
            if (cnt.setup !== null) setIdle(row.setup, hex(cnt.setup, 4));
            if (cnt.mode) {
                setIdle(row.enable, Boolean(cnt.mode.count_enable));
                row.source.textContent = String(cnt.mode.clock_source);
                row.mode.textContent = String(cnt.mode.clock_mode);
                row.polarity.textContent = cnt.mode.clock_polarity ? 'down' : 'up';
                setIdle(row.loadTrig, String(cnt.mode.load_trigger));
                setIdle(row.intSource, String(cnt.mode.interrupt_source));
            }
            row.latch.textContent = cnt.latch === null ? '—' : String(cnt.latch);
            row.overflow.classList.toggle('on', Boolean(cnt.overflow));
            row.index.classList.toggle('on', Boolean(cnt.index));
        });
        setIdle(this.wdEnable, Boolean(st.watchdog.enabled));
        if (st.watchdog.period !== null) setIdle(this.wdPeriod, String(st.watchdog.period));
        this.wdTimedOut.classList.toggle('on', Boolean(st.watchdog.timed_out));
        setIdle(this.backup, Boolean(st.battery.backup));
        setIdle(this.charging, Boolean(st.battery.charging));
    }

    draw(historyS) {
        if (this.now === undefined) return;
        for (const chart of Object.values(this.charts))
            chart.draw(this.now, historyS, !this.paused);
    }
}

function formatHz(hz) {
    if (hz >= 1e6) return `${(hz / 1e6).toFixed(6)} MHz`;
    if (hz >= 1e3) return `${(hz / 1e3).toFixed(3)} kHz`;
    return `${hz.toFixed(1)} Hz`;
}

// The header: the connection's state, or the boards' calls failing while
// they fail.
function showStatus() {
    const status = document.getElementById('connection');
    if (!panel.connected) {
        status.textContent = panel.connected === false ? 'connection lost' : 'connecting';
        status.className = 'status lost';
        return;
    }
    const failing = Object.values(panel.boards).flatMap(
        (view) => view.failing.map((f) => `board ${view.board}: ${f.call} ${f.bits.join(' ')}`));
    status.textContent = failing.length ? `failing: ${failing.join('; ')}` : 'live';
    status.className = failing.length ? 'status failing' : 'status live';
}

function dacCode(volts) {
    const code = Math.round((Number(volts) * DAC_FULL_SCALE_CODE) / DAC_FULL_SCALE_VOLTS);
    return Math.max(-DAC_FULL_SCALE_CODE, Math.min(DAC_FULL_SCALE_CODE, code || 0));
}

// A control shows the board's value unless the user is working on it.
function setIdle(control, value) {
    if (document.activeElement === control) return;
    if (control.type === 'checkbox')
        control.checked = value;
    else if (control.value !== String(value))
        control.value = value;
}

// ---- start ----

async function start() {
    const response = await fetch('config', {headers: {'X-Vq9-Token': token}});
    panel.config = await response.json();
    document.getElementById('mode').textContent = panel.config.read_only ? 'read-only' : '';
    const main = document.getElementById('boards');
    for (const {handle, name} of panel.config.boards) {
        panel.boards[handle] = new BoardView(handle, name, panel.config);
        main.append(panel.boards[handle].node);
    }
    const events = new EventSource(`events?token=${encodeURIComponent(token)}`);
    events.onopen = () => {
        panel.connected = true;
        showStatus();
    };
    events.onerror = () => {
        panel.connected = false;
        showStatus();
    };
    events.addEventListener('board', (e) => {
        const update = JSON.parse(e.data);
        panel.boards[update.board].update(update);
    });
    const frame = () => {
        for (const view of Object.values(panel.boards)) view.draw(panel.config.history_s);
        requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
}

start();
