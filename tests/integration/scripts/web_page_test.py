"""The page as an engineer uses it, in headless Chromium: notices that belong
to their moment, forcing that asks first, the Forces panel with a force made
over Modbus, values greyed while plc-host is away, a one-cycle pulse in its
scope lane at the widest zoom (pixels of a screenshot), no sideways scroll at
768 px, a watch list kept over a reload and shared by a link, and the whole
force-and-release round by keyboard alone. Screenshots of each state go to
the artefacts directory.

Exits 77 (skipped) when the browser, its driver, Selenium or PIL is missing.

    /usr/bin/python3 web_page_test.py --host build/host/plc-host --artefacts build/test-artefacts
"""
import argparse
import os
import sys
import tempfile
import time

from web_browser import SKIP, Browser
from web_common import PlcHost, verdict

TOKEN = 'page-test-token-0123456789abcdef'


def modbus_port(plc):
    for line in plc.lines:
        if line.startswith('modbus: listening on 127.0.0.1:'):
            return int(line.rsplit(':', 1)[1].split()[0])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--artefacts', required=True)
    args = parser.parse_args()
    try:
        from PIL import Image
        from selenium.webdriver.common.keys import Keys
    except ImportError as e:
        print(f'SKIPPED: {e.name} is missing (apt-get install python3-selenium python3-pil)')
        return SKIP
    b = Browser.open(args.artefacts, 1400, 1000)
    if b is None:
        return SKIP
    check, css, one, row, value = b.check, b.css, b.one, b.row, b.value
    driver = b.driver
    mapdir = tempfile.TemporaryDirectory(prefix='plc-web-map-')
    # OUT_B forced over Modbus through a coil of its own.
    map_file = os.path.join(mapdir.name, 'map.csv')
    with open(map_file, 'w') as f:
        f.write('name,index,type,area,address,count,access\nOUT_B,3,BOOL,coil,100,1,force\n'
                'release_all_forces,,UINT,holding_register,27,1,write\n')

    def forced_rows(plc):
        return {v['name'] for v in plc.api('GET', '/api/vars')[1]['vars'] if v['forced']}

    def notice(name):
        return row(name).find_element(b.By.CSS_SELECTOR, 'td.err').text.strip()

    def literal(name, text):
        field = row(name).find_element(b.By.CSS_SELECTOR, 'input.literal')
        field.clear()
        field.send_keys(text)
        return field

    def press(name, button):
        row(name).find_element(b.By.CSS_SELECTOR, 'button.' + button).click()

    def dialog():
        return css('.confirm')

    def confirm():
        one('.confirm .confirm-yes').click()

    try:
        with PlcHost(args.host, ['--modbus', '127.0.0.1:0', '--modbus-map', map_file], token=TOKEN) as plc:
            driver.get(plc.url)
            check('84 rows', lambda: len(css('#vars tr.var')) == 84)

            # ---- forcing asks first; Enter in the row alone never forces ----
            field = literal('OUT_B', 'TRUE')
            field.send_keys(Keys.ENTER)
            check('Enter in the value field opens the confirmation', lambda: len(dialog()) == 1)
            check('the dialog names the variable, the value and what a force does',
                  lambda: 'OUT_B' in dialog()[0].text and 'TRUE' in dialog()[0].text and 'until it is released' in dialog()[0].text)
            time.sleep(0.4)
            check('not forced before confirming', lambda: 'OUT_B' not in forced_rows(plc))
            b.shot('page-confirm-force')
            driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            check('Esc closes the dialog', lambda: not dialog())
            time.sleep(0.3)
            check('cancelled: still not forced', lambda: 'OUT_B' not in forced_rows(plc))
            press('OUT_B', 'write')
            check('write asks too, saying it sets once', lambda: dialog() and 'once' in dialog()[0].text)
            driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            press('OUT_B', 'force')
            check('the force button asks', lambda: len(dialog()) == 1)
            driver.switch_to.active_element.send_keys(Keys.ENTER)
            check('Enter inside the dialog forces', lambda: 'OUT_B' in forced_rows(plc))
            check('Forces panel lists the page\'s force', lambda: any(
                r.get_attribute('data-name') == 'OUT_B' and 'web 127.0.0.1' in r.text for r in css('#forces tbody tr')))

            # ---- a notice: one line, gone at the row's change of state ----
            literal('OUT_B', 'FALSE')
            press('OUT_B', 'write')
            check('write dialog', lambda: len(dialog()) == 1)
            confirm()
            check('a refused write shows a notice', lambda: 'forced' in notice('OUT_B'))
            heights = driver.execute_script("""
                const r = (n) => document.querySelector(`#vars tr.var[data-name="${n}"]`).getBoundingClientRect().height;
                return [r('OUT_B'), r('PAUSE')];""")
            check('the notice keeps its row one line high', lambda: abs(heights[0] - heights[1]) < 1)
            check('the notice\'s whole text on hover', lambda: 'release it first' in row('OUT_B').find_element(
                b.By.CSS_SELECTOR, 'td.err .notice').get_attribute('title'))
            b.shot('page-notice')
            one('#release-all').click()
            check('release all asks', lambda: dialog() and 'OUT_B' in dialog()[0].text)
            b.shot('page-confirm-release-all')
            confirm()
            check('released', lambda: not forced_rows(plc))
            check('the notice is gone after release all', lambda: notice('OUT_B') == '')
            check('Forces panel empty', lambda: not css('#forces tbody tr') and one('#forces-none').is_displayed())

            # A notice with no change of state fades by itself.
            literal('TOF1.PT', 'T#3x')
            press('TOF1.PT', 'force')
            confirm()
            check('a bad literal shows a notice', lambda: 'TIME' in notice('TOF1.PT'))
            check('the notice fades by itself', lambda: notice('TOF1.PT') == '')

            # A notice of the stopped PLC goes when it runs again.
            plc.command('stop')
            check('PLC stopped shown', lambda: one('#state').text == 'PLC stopped')
            check('stopped: values grey, the header says why', lambda: 'the PLC is stopped' in one('#staleness').text
                  and 'stale' in one('body').get_attribute('class'))
            literal('FLIP', 'TRUE')
            press('FLIP', 'force')
            confirm()
            check('a force while stopped shows a notice', lambda: 'stopped' in notice('FLIP'))
            plc.command('start')
            check('PLC running again', lambda: one('#state').text == 'PLC running')
            check('the notice is gone after the restart', lambda: notice('FLIP') == '')
            check('values in colour again', lambda: 'stale' not in one('body').get_attribute('class'))

            # ---- the Forces panel with a force made over Modbus ----
            port = modbus_port(plc)
            check('Modbus listening', lambda: port > 0)
            out = os.popen(f'timeout 20 /usr/bin/python3 {os.path.dirname(__file__)}/modbus_ops.py {port} wc:100:1').read()
            check('Modbus force answered', lambda: out.strip() == 'ok')
            check('Forces panel lists the Modbus force with its origin', lambda: any(
                r.get_attribute('data-name') == 'OUT_B' and 'modbus 127.0.0.1:' in r.text and 'TRUE' in r.text
                for r in css('#forces tbody tr')))
            check('the force\'s time shown', lambda: len(one('#forces tbody tr td.since').text) == 8)
            b.shot('page-forces-modbus')
            one('#forces tbody tr button.release').click()
            check('released from the Forces panel', lambda: not forced_rows(plc) and not css('#forces tbody tr'))

            # ---- a one-cycle pulse in its lane at the widest zoom ----
            one('#scope-window').send_keys('60')
            for name in ('OUT_A', 'F_TRIG2.Q', 'PAUSE'):
                row(name).find_element(b.By.CSS_SELECTOR, 'input.scope').click()
            caught = """
                window.caught = [];
                const make = URL.createObjectURL;
                URL.createObjectURL = (blob) => { window.caught.push(blob); return make(blob); };"""
            driver.execute_script(caught)
            exported = """
                const done = arguments[arguments.length - 1];
                document.getElementById(arguments[0]).click();
                window.caught[window.caught.length - 1].text().then(done);"""

            def pulses():
                lines = driver.execute_async_script(exported, 'scope-csv').splitlines()
                column = lines[0].split(',').index('F_TRIG2.Q')
                v = [l.split(',')[column] for l in lines[1:]]
                # Every high run, as the lane draws it: one at either end of
                # the window too (a pulse in the last sample is drawn as well).
                return [i for i in range(len(v)) if v[i] == '1' and (i == 0 or v[i - 1] == '0')]
            check('the stream carried one-cycle pulses of F_TRIG2.Q', lambda: len(pulses()) >= 2)
            one('#scope-pause').click()
            time.sleep(0.3)
            carried = pulses()
            driver.execute_script("document.getElementById('scope-panel').scrollIntoView()")
            shot = b.shot('page-scope-lanes')
            box = driver.execute_script("""
                const r = document.querySelector('#scope-lanes canvas').getBoundingClientRect();
                return [r.left, r.top, r.width, r.height, window.devicePixelRatio];""")
            image = Image.open(shot).convert('RGB')
            left, top, width, height = (int(v * box[4]) for v in box[:4])
            # F_TRIG2.Q's lane is red (#d62728): its foot is the row with the
            # most red pixels (the low level); a pulse is a red column well
            # above it.
            red = lambda p: p[0] > 150 and p[1] < 110 and p[2] < 110  # noqa: E731
            rows = {y: sum(red(image.getpixel((x, y))) for x in range(left, left + width))
                    for y in range(top, min(image.height, top + height))}
            foot = max(rows, key=rows.get)
            y = foot - 6
            runs, inside = 0, False
            for x in range(left, left + width):
                coloured = red(image.getpixel((x, y)))
                if coloured and not inside:
                    runs += 1
                inside = coloured
            print(f'pulses carried {len(carried)}, drawn {runs}')
            check('every one-cycle pulse drawn in its lane', lambda: runs == len(carried))
            one('#scope-pause').click()

            # ---- trigger on PAUSE's rising edge, 20 % before it; cursors ----
            one('#scope-window').send_keys('5')
            one('#trigger-var').send_keys('PAUSE')
            one('#trigger-arm').click()
            # Armed, or already past it: on a loaded machine PAUSE may rise
            # before the page is first looked at ("not armed" is neither).
            check('armed', lambda: one('#trigger-state').text.startswith(('armed', 'triggered')))
            b.wait._timeout = 30  # noqa: SLF001 - PAUSE rises every few seconds, then 4 s fill the window
            check('triggered and held', lambda: 'held' in one('#trigger-state').text)
            b.wait._timeout = 15  # noqa: SLF001
            csv = driver.execute_async_script(exported, 'scope-csv').splitlines()
            column = csv[0].split(',').index('PAUSE')
            pause = [l.split(',')[column] for l in csv[1:]]
            edge = next((i for i in range(1, len(pause)) if pause[i - 1] == '0' and pause[i] == '1'), -1)
            print(f'trigger edge at sample {edge} of {len(pause)}')
            check('the edge at 20 % of the window', lambda: len(pause) > 100 and abs(edge / len(pause) - 0.2) < 0.05)
            check('cursor A at the edge, PAUSE TRUE there',
                  lambda: any(r.text.startswith('PAUSE TRUE') for r in css('#scope-cursors tr')))
            lanes = one('#scope-lanes .u-over')
            from selenium.webdriver.common.action_chains import ActionChains
            ActionChains(driver).move_to_element_with_offset(lanes, 200, 0).key_down(Keys.SHIFT).click().key_up(Keys.SHIFT).perform()
            ok = check('cursor B: the time between the cursors', lambda: 'B − A =' in one('#scope-cursors').text)
            if not ok:
                print('cursors:', one('#scope-cursors').text)
            b.shot('page-scope-trigger')
            check('the pause button says the scope is held', lambda: one('#scope-pause').text == 'resume')
            one('#scope-live').click()

            # ---- the page at 768 px: no sideways scroll ----
            driver.set_window_size(768, 1000)
            check('768 px: no horizontal scroll',
                  lambda: driver.execute_script('return document.documentElement.scrollWidth <= innerWidth'))
            menu = row('OUT_B').find_element(b.By.CSS_SELECTOR, 'button.row-menu')
            check('768 px: the controls in a row menu', lambda: menu.is_displayed()
                  and not row('OUT_B').find_element(b.By.CSS_SELECTOR, 'button.force').is_displayed())
            menu.click()
            check('the row menu opens with the controls',
                  lambda: row('OUT_B').find_element(b.By.CSS_SELECTOR, 'button.force').is_displayed())
            check('768 px: no horizontal scroll with a menu open',
                  lambda: driver.execute_script('return document.documentElement.scrollWidth <= innerWidth'))
            b.shot('page-768')
            driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            driver.set_window_size(1400, 1000)

            # ---- watch lists ----
            for name in ('TOF1.NOW', 'OUT_A'):
                row(name).find_element(b.By.CSS_SELECTOR, 'input.watch').click()
            watched = lambda: [r.get_attribute('data-name') for r in css('#watch-rows tr.var')]  # noqa: E731
            check('the watch list above the table', lambda: watched() == ['TOF1.NOW', 'OUT_A'])
            check('an absolute TIME as local date and time, the literal on hover',
                  lambda: value('TOF1.NOW', '#watch-rows').startswith('20') and value('TOF1.NOW', '#watch-rows')[4] == '-'
                  and row('TOF1.NOW', '#watch-rows').find_element(b.By.CSS_SELECTOR, 'td.value').get_attribute('title').startswith('T#'))
            driver.refresh()
            check('the watch list survives a reload', lambda: watched() == ['TOF1.NOW', 'OUT_A'])
            b.shot('page-watch')
            one('#watch-link').click()
            link = one('#watch-url').get_attribute('value')
            check('a link carries the list', lambda: 'watch=' in link and 'TOF1.NOW' in link and 'token' not in link)
            driver.execute_script('localStorage.clear()')
            driver.get(link)
            check('the link brings the list into an empty browser', lambda: watched() == ['TOF1.NOW', 'OUT_A'])

            # ---- keyboard only: filter, move, force with confirmation, release ----
            keys = lambda *k: driver.switch_to.active_element.send_keys(*k)  # noqa: E731
            one('body').send_keys('/')
            check('/ focuses the filter', lambda: driver.switch_to.active_element.get_attribute('id') == 'filter')
            keys('F_TRIG3')
            keys(Keys.ARROW_DOWN)
            keys(Keys.ARROW_DOWN)
            check('arrow keys move between the rows shown',
                  lambda: driver.switch_to.active_element.get_attribute('data-name') == 'F_TRIG3.ENO')
            keys(Keys.TAB, Keys.TAB, Keys.TAB)  # scope, watch, value field
            check('Tab reaches the value field', lambda: 'literal' in driver.switch_to.active_element.get_attribute('class'))
            keys('FALSE', Keys.TAB)
            check('then the force button', lambda: 'force' in driver.switch_to.active_element.get_attribute('class'))
            keys(Keys.ENTER)
            check('the confirmation has the focus', lambda: 'confirm-yes' in driver.switch_to.active_element.get_attribute('class'))
            b.shot('page-keyboard-confirm')
            keys(Keys.ENTER)
            check('forced by keyboard', lambda: forced_rows(plc) == {'F_TRIG3.ENO'})
            check('the focus is back on the force button',
                  lambda: 'force' in driver.switch_to.active_element.get_attribute('class'))
            keys(Keys.TAB, Keys.TAB, Keys.ENTER)  # write, release
            check('released by keyboard', lambda: not forced_rows(plc))
            check('the Forces panel empty again', lambda: not css('#forces tbody tr'))

            # ---- plc-host away: every value greys out; back: colour ----
            port = plc.port
            plc.proc.kill()
            plc.proc.wait(10)
            check('plc-host gone: the header says why', lambda: 'not reachable' in one('#staleness').text
                  and 'values as of' in one('#staleness').text)
            grey = lambda: driver.execute_script(  # noqa: E731
                "return getComputedStyle(document.querySelector('#vars tr.var td.value')).color")
            check('plc-host gone: values grey', lambda: grey() == 'rgb(154, 160, 166)')
            check('plc-host gone: a value says when it was sampled', lambda: 'last sample' in row('OUT_A').find_element(
                b.By.CSS_SELECTOR, 'td.value').get_attribute('title'))
            b.shot('page-stale')
        with PlcHost(args.host, token=TOKEN, web=f'127.0.0.1:{port}') as again:
            check('back after a restart: values in colour', lambda: 'stale' not in one('body').get_attribute('class')
                  and grey() != 'rgb(154, 160, 166)' and one('#staleness').text == '')
            b.shot('page-back')
            problem = again.stop_and_judge()
            if problem:
                b.failures.append(problem)
    except Exception:
        b.shot('page-failure')
        raise
    finally:
        b.close()
        mapdir.cleanup()
    return verdict(b.failures, 'page')


if __name__ == '__main__':
    sys.exit(main())
