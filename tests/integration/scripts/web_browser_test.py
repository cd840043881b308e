"""The page in a real browser: Debian's headless Chromium driven by Selenium
(chromium, chromium-driver, python3-selenium). Opens the page with its token,
sees the 84 rows and FLIP change, forces FLIP TRUE from the page (confirmed
in its dialog) and sees the mark and the value hold, releases it, plots
OUT_A in the scope and checks the chart has drawn, and sees a log message
plc-host was told to log. Saves a screenshot as a test artefact.

Exits 77 (skipped) when the browser, its driver or Selenium is missing.

    /usr/bin/python3 web_browser_test.py --host build/host/plc-host --artefacts build/test-artefacts
"""
import argparse
import sys
import time

from web_browser import SKIP, Browser
from web_common import PlcHost, verdict


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--artefacts', required=True)
    args = parser.parse_args()
    b = Browser.open(args.artefacts, 1400, 1100)
    if b is None:
        return SKIP
    driver, By, check, row, value = b.driver, b.By, b.check, b.row, b.value
    failures = b.failures

    def confirm():
        check('asked first', lambda: b.css('.confirm'))
        b.one('.confirm .confirm-yes').click()

    token = 'browser-test-token-0123456789'
    with PlcHost(args.host, token=token) as plc:
        try:
            driver.get(plc.url)
            check('84 rows', lambda: len(driver.find_elements(By.CSS_SELECTOR, '#vars tr.var')) == 84)
            check('token gone from the address', lambda: 'token=' not in driver.current_url)
            check('rows grouped by block', lambda: len(driver.find_elements(By.CSS_SELECTOR, '#vars details')) == 10)
            seen = set()
            check('FLIP changes', lambda: seen.add(value('FLIP')) or seen == {'TRUE', 'FALSE'})

            r = row('FLIP')
            r.find_element(By.CSS_SELECTOR, 'input.literal').send_keys('TRUE')
            r.find_element(By.CSS_SELECTOR, 'button.force').click()
            confirm()
            check('FLIP forced mark', lambda: 'forced' in row('FLIP').get_attribute('class').split())
            check('FLIP forced TRUE', lambda: value('FLIP') == 'TRUE')
            # Held while the page draws the stream's values: an observer in
            # the page sees every value FLIP's cell shows and counts the
            # other rows' repaints (the stream flowing), so the check needs no
            # number of round trips of this script. Over 2 s of the page's
            # clock and 20 repaints: FLIP, free, would have changed in them.
            driver.execute_script("""
                const table = document.getElementById('vars');
                const flip = table.querySelector('tr.var[data-name="FLIP"] td.value');
                window.held = {flip: [flip.textContent.trim()], others: 0, since: performance.now()};
                new MutationObserver((changes) => {
                    for (const c of changes) {
                        const cell = c.target.closest && c.target.closest('td.value');
                        if (cell === flip) window.held.flip.push(flip.textContent.trim());
                        else if (cell) window.held.others++;
                    }
                }).observe(table, {childList: true, characterData: true, subtree: true});""")
            check('FLIP holds TRUE', lambda: driver.execute_script("""
                const h = window.held;
                return performance.now() - h.since > 2000 && h.others >= 20 && h.flip.every((v) => v === 'TRUE');"""))

            r = row('TOF1.PT')
            r.find_element(By.CSS_SELECTOR, 'input.literal').send_keys('T#3x')
            r.find_element(By.CSS_SELECTOR, 'button.force').click()
            confirm()
            check('a refused literal shows the server\'s error',
                  lambda: 'TIME' in row('TOF1.PT').find_element(By.CSS_SELECTOR, 'td.err').text)

            row('FLIP').find_element(By.CSS_SELECTOR, 'button.release').click()
            check('FLIP released', lambda: 'forced' not in row('FLIP').get_attribute('class').split())
            seen.clear()
            check('FLIP changes again', lambda: seen.add(value('FLIP')) or seen == {'TRUE', 'FALSE'})

            row('OUT_B').find_element(By.CSS_SELECTOR, 'input.literal').send_keys('FALSE')
            row('OUT_B').find_element(By.CSS_SELECTOR, 'button.force').click()
            confirm()
            check('OUT_B forced', lambda: 'forced' in row('OUT_B').get_attribute('class').split())
            driver.find_element(By.ID, 'release-all').click()
            confirm()
            check('release all', lambda: not driver.find_elements(By.CSS_SELECTOR, 'tr.var.forced'))

            driver.find_element(By.ID, 'filter').send_keys('TOF2.')
            check('filter', lambda: len([e for e in driver.find_elements(By.CSS_SELECTOR, '#vars tr.var') if e.is_displayed()]) == 10)
            driver.find_element(By.ID, 'filter').clear()
            driver.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")

            row('OUT_A').find_element(By.CSS_SELECTOR, 'input.scope').click()
            row('TOF1.ET').find_element(By.CSS_SELECTOR, 'input.scope').click()
            # The chart has drawn: its canvas holds pixels of another colour
            # than the background.
            check('scope has drawn', lambda: b.drawn_pixels('#scope-lanes canvas') > 500)
            # Export what is on screen: the page's downloads are caught as
            # the Blobs they are made of. Paused, the screen and so the
            # export hold still.
            driver.execute_script("""
                window.caught = [];
                const make = URL.createObjectURL;
                URL.createObjectURL = (blob) => { window.caught.push(blob); return make(blob); };""")
            exported = """
                const done = arguments[arguments.length - 1];
                document.getElementById(arguments[0]).click();
                window.caught[window.caught.length - 1].text().then(done);"""
            driver.find_element(By.ID, 'scope-pause').click()
            time.sleep(0.3)
            csv1 = driver.execute_async_script(exported, 'scope-csv')
            time.sleep(0.5)
            csv2 = driver.execute_async_script(exported, 'scope-csv')
            vcd = driver.execute_async_script(exported, 'scope-vcd')
            lines = csv1.splitlines()
            check('CSV export', lambda: lines[0] == 'tick,time_s,OUT_A,TOF1.ET' and len(lines) > 10
                  and all(l.split(',')[2] in ('0', '1', '') for l in lines[1:]))
            check('pause holds the screen', lambda: csv1 == csv2)
            check('VCD export', lambda: '$var wire 1 ! OUT_A $end' in vcd and '$var real 64 " TOF1.ET $end' in vcd
                  and '$enddefinitions $end' in vcd and '\n#0\n' in vcd)
            driver.find_element(By.ID, 'scope-pause').click()
            check('resume', lambda: driver.execute_async_script(exported, 'scope-csv') != csv1)

            plc.command('log INFO hello from the browser test')
            check('log message shown', lambda: any('hello from the browser test' in e.text
                                                   for e in driver.find_elements(By.CSS_SELECTOR, '#log li')))
            check('task monitor', lambda: driver.find_element(By.ID, 'mon-cycles').text.isdigit()
                  and driver.find_element(By.ID, 'mon-period').text == '20 ms')
            check('PLC running shown', lambda: driver.find_element(By.ID, 'state').text == 'PLC running')
            time.sleep(0.5)
            b.shot('web-page')

            # The PLC stops and starts again, plc-host stays: the page says so.
            plc.command('stop')
            check('PLC stopped shown', lambda: driver.find_element(By.ID, 'state').text == 'PLC stopped')
            plc.command('start')
            check('PLC running again', lambda: driver.find_element(By.ID, 'state').text == 'PLC running')

            # plc-host goes away: the page says so; it comes back on the same
            # address with the same token: the page reconnects by itself.
            port = plc.port
            problem = plc.stop_and_judge()
            if problem:
                failures.append(problem)
            check('lost plc-host shown', lambda: 'not reachable' in driver.find_element(By.ID, 'connection').text)
            with PlcHost(args.host, token=token, web=f'127.0.0.1:{port}') as again:
                check('reconnected after a restart', lambda: driver.find_element(By.ID, 'connection').text == ''
                      and driver.find_element(By.ID, 'state').text == 'PLC running')
                seen.clear()
                check('FLIP changes after the restart', lambda: seen.add(value('FLIP')) or seen == {'TRUE', 'FALSE'})
                problem = again.stop_and_judge()
                if problem:
                    failures.append(problem)
        except Exception:
            b.shot('web-page-failure')
            raise
        finally:
            b.close()
    return verdict(failures, 'browser')


if __name__ == '__main__':
    sys.exit(main())
