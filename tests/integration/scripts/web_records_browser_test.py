"""Alarms and trends on the page, in a real browser: Debian's headless Chromium
driven by Selenium, the real plc-host and library. An alarm on OUT_A is raised
and cleared in the program's rhythm and shown so (banner, list, history);
it is acknowledged from the page; raised and cleared again by forcing OUT_A,
it waits for an acknowledgement when plc-host restarts in the same work
directory with OUT_A held off and the page shows the alarm as it was left,
acknowledges it, shelves and unshelves it. The trend shows F_TRIG2.Q, a pulse
of one cycle every few seconds, over the last hour reduced to about a point
per pixel: the pulse survives. Saves a screenshot as a test artefact.

Exits 77 (skipped) when the browser, its driver or Selenium is missing.

    /usr/bin/python3 web_records_browser_test.py --host build/host/plc-host --artefacts build/test-artefacts
"""
import argparse
import os
import sys
import tempfile

from web_browser import Browser, SKIP
from web_common import ALARM_OUT_A, PlcHost, verdict

CONFIG = ALARM_OUT_A + '''
[history]
vars = ["OUT_A", "FLIP", "F_TRIG2.Q"]
heartbeat = "1s"
batch_interval = "100ms"
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--artefacts', required=True)
    args = parser.parse_args()
    browser = Browser.open(args.artefacts)
    if browser is None:
        return SKIP
    driver, By, Select = browser.driver, browser.By, browser.Select
    workdir = tempfile.TemporaryDirectory(prefix='plc-web-records-')
    config = os.path.join(workdir.name, 'plc.toml')
    with open(config, 'w') as f:
        f.write(CONFIG)
    token = 'records-browser-token-0123456789'
    failures = []
    check = browser.checker(failures, 20)

    def alarm_row():
        rows = driver.find_elements(By.CSS_SELECTOR, '#alarms tr.alarm[data-name="OUT_A_ON"]')
        return rows[0] if rows else None

    def alarm_state():
        try:
            r = alarm_row()
            return r.find_element(By.CSS_SELECTOR, 'td.state').get_attribute('textContent') if r else None
        except Exception:  # noqa: BLE001 - the list was redrawn under us
            return None

    def alarm_text(selector):
        try:
            return alarm_row().find_element(By.CSS_SELECTOR, selector).get_attribute('textContent')
        except Exception:  # noqa: BLE001 - no list, or redrawn under us
            return ''

    def click_in_row(selector):
        try:
            alarm_row().find_element(By.CSS_SELECTOR, selector).click()
            return True
        except Exception:  # noqa: BLE001 - redrawn under us: try again
            return False

    def history_events():
        try:
            return [(r.find_element(By.CSS_SELECTOR, 'td.event').get_attribute('textContent'),
                     r.find_element(By.CSS_SELECTOR, 'td.who').get_attribute('textContent'))
                    for r in driver.find_elements(By.CSS_SELECTOR, '#alarm-history tr.transition[data-name="OUT_A_ON"]')]
        except Exception:  # noqa: BLE001
            return []

    def message(id_):
        return driver.find_element(By.ID, id_).text

    def trend_says():
        return f'(trend says {message("trend-message")!r}, picked {message("trend-picked")!r})'

    def page_says():
        return f'(state {alarm_state()}, message {message("alarms-message")!r}, {alarm_text("td.message")!r})'

    try:
        with PlcHost(args.host, ['--config', config], token=token, workdir=workdir.name) as plc:
            port = plc.port
            driver.get(plc.url)
            check('alarm listed', lambda: alarm_row() is not None)
            check('raised in the rhythm: active-unacknowledged', lambda: alarm_state() == 'active-unacknowledged')
            check('banner says so', lambda: driver.find_element(By.ID, 'alarm-banner').is_displayed()
                  and 'OUT_A_ON' in driver.find_element(By.ID, 'alarm-banner').get_attribute('textContent') and 'severity-high' in
                  driver.find_element(By.ID, 'alarm-banner').get_attribute('class'))
            check('severity and message shown', lambda: alarm_text('td.severity') == '700'
                  and 'OUT_A is TRUE' in alarm_text('td.message'))
            # Acknowledged from the page while active: acknowledged by this
            # page's address. OUT_A is held from here on, so each state stays
            # until the page has shown it (in the program's rhythm the
            # acknowledged and normal states last a few seconds, which a
            # loaded machine's page can miss: it then saw the next raise).
            plc.command('force OUT_A TRUE')
            check('held active', lambda: alarm_state() == 'active-unacknowledged', page_says)
            check('ack button clicked', lambda: click_in_row('button.ack'))
            check('acknowledged from the page', lambda: alarm_state() == 'active-acknowledged'
                  and 'acknowledged by web 127.0.0.1:' in alarm_text('td.message'), page_says)
            plc.command('force OUT_A FALSE')
            check('cleared after the acknowledgement: normal', lambda: alarm_state() == 'normal', page_says)
            check('banner gone', lambda: not driver.find_element(By.ID, 'alarm-banner').is_displayed())
            # Once more, at the prompt's pace (the program's next turn of OUT_A
            # depends on a cycle's parity, so it may come late on a loaded machine).
            plc.command('force OUT_A TRUE')
            check('raised again (OUT_A forced on)', lambda: alarm_state() == 'active-unacknowledged')
            plc.command('force OUT_A FALSE')
            check('cleared unacknowledged (OUT_A forced off)', lambda: alarm_state() == 'cleared-unacknowledged')
            driver.find_element(By.CSS_SELECTOR, '#alarm-history-panel summary').click()
            check('alarm history shows raised, acknowledged and cleared',
                  lambda: {'raised', 'acknowledged', 'cleared'} <= {e for e, _ in history_events()}
                  and any(e == 'acknowledged' and w.startswith('web 127.0.0.1:') for e, w in history_events()))

            # A variable the historian does not record: said, and taken off.
            Select(driver.find_element(By.ID, 'trend-add')).select_by_value('OUT_B')
            check('a variable without history is refused', lambda: 'OUT_B' in message('trend-message')
                  and 'error' in driver.find_element(By.ID, 'trend-message').get_attribute('class')
                  and not driver.find_elements(By.CSS_SELECTOR, '#trend-picked button'), trend_says)
            # The trend: F_TRIG2.Q is TRUE for one cycle when an output falls.
            Select(driver.find_element(By.ID, 'trend-add')).select_by_value('F_TRIG2.Q')
            check('trend of the one-cycle pulse over the last hour keeps it',
                  lambda: 'F_TRIG2.Q: ' in message('trend-message') and ' 0 to 1' in message('trend-message'), trend_says)
            check('trend has drawn', lambda: browser.drawn_pixels('#trend canvas') > 200)
            points = int(message('trend-message').split(': ')[1].split(' ')[0])
            check('reduced to at most a point per pixel', lambda: 2 <= points <= 2000)
            # Pan back by half the range: before the first row; forward again: live.
            driver.find_element(By.ID, 'trend-back').click()
            check('panned back: live off, no rows there', lambda: not driver.find_element(By.ID, 'trend-live').is_selected()
                  and 'F_TRIG2.Q: no rows in this range' in message('trend-message'))
            driver.find_element(By.ID, 'trend-forward').click()
            check('panned forward to now: live again', lambda: driver.find_element(By.ID, 'trend-live').is_selected()
                  and ' 0 to 1' in message('trend-message'))
            # Drag across the last tenth of the chart: that range, fetched anew.
            before = message('trend-shown')
            over = driver.find_element(By.CSS_SELECTOR, '#trend .u-over')
            width = over.size['width']
            browser.ActionChains(driver).move_to_element_with_offset(over, int(width * 0.39), 0).click_and_hold() \
                .move_by_offset(int(width * 0.1), 0).release().perform()
            check('dragged: zoomed into a shorter range', lambda: message('trend-shown') != before
                  and not driver.find_element(By.ID, 'trend-live').is_selected())
            driver.find_element(By.ID, 'trend-live').click()
            check('live again', lambda: driver.find_element(By.ID, 'trend-live').is_selected()
                  and ' 0 to 1' in message('trend-message'))
            shot = os.path.join(args.artefacts, 'web-records.png')
            driver.save_screenshot(shot)
            print('screenshot:', shot)
            problem = plc.stop_and_judge()
            if problem:
                failures.append(problem)
        check('lost plc-host shown', lambda: 'not reachable' in message('connection'))
        check('alarm list emptied while away', lambda: alarm_row() is None and 'unknown' in message('alarms-message'))

        # Restarted with OUT_A held off: a fresh evaluation would say normal;
        # the page shows the state the journal kept.
        with PlcHost(args.host, ['--config', config, '--force', 'OUT_A=FALSE'], token=token,
                     web=f'127.0.0.1:{port}', workdir=workdir.name) as plc:
            check('reconnected after the restart', lambda: message('connection') == '')
            check('state back after the restart', lambda: alarm_state() == 'cleared-unacknowledged')
            check('the page\'s acknowledgement of before the restart in the history',
                  lambda: any(e == 'acknowledged' for e, _ in history_events()))
            check('ack after the restart', lambda: click_in_row('button.ack'))
            check('normal after the ack', lambda: alarm_state() == 'normal', page_says)
            check('the server\'s answer shown', lambda: 'acknowledged OUT_A_ON' in message('alarms-message'))
            check('shelve clicked', lambda: click_in_row('button.shelve'))
            check('shelved shown', lambda: 'shelved until' in alarm_text('td.message'))
            check('unshelve clicked', lambda: click_in_row('button.unshelve'))
            check('unshelved', lambda: alarm_text('td.message') and 'shelved' not in alarm_text('td.message')
                  and {'shelved', 'unshelved'} <= {e for e, _ in history_events()})
            problem = plc.stop_and_judge()
            if problem:
                failures.append(problem)
    except Exception:
        driver.save_screenshot(os.path.join(args.artefacts, 'web-records-failure.png'))
        raise
    finally:
        browser.close()
        failures += browser.failures
        workdir.cleanup()
    return verdict(failures, 'alarm and trend page')


if __name__ == '__main__':
    sys.exit(main())
